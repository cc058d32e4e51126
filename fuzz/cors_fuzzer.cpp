// CORS origin matching and the header lists of preflight requests. The input
// is the configured origins, one per line, then a blank line, then the origin
// and the requested headers of a request.
#include <string>
#include <vector>

#include "api/cors.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  std::vector<std::string> configured;
  while (!in.empty()) {
    std::string_view line = in.Until('\n');
    if (line.empty()) break;
    configured.emplace_back(line);
  }
  const std::string_view origin = in.Until('\n');
  const std::string_view requested = in.Rest();

  const qp::api::Cors cors(qp::api::ServiceCorsOptions(configured));
  const bool allowed = cors.OriginAllowed(origin);

  // An entry equal to the origin (in any letter case) always lets it in, and
  // the letter case of the origin never matters.
  const std::string lower = qp::ToLower(origin);
  for (const std::string& entry : configured) {
    if (qp::ToLower(entry) == lower) QP_FUZZ_CHECK(allowed, origin);
  }
  QP_FUZZ_CHECK(cors.OriginAllowed(qp::ToUpper(origin)) == allowed, origin);
  if (configured.empty()) QP_FUZZ_CHECK(allowed, origin);

  const std::vector<std::string> names = qp::api::ParseHeaderList(requested);
  for (const std::string& n : names) {
    QP_FUZZ_CHECK(!n.empty() && n.find_first_of(", ") == std::string::npos, n);
    QP_FUZZ_CHECK(qp::api::CanonicalHeaderKey(n) == n, n);
  }
  (void)cors.HeadersAllowed(names);

  // A preflight through the real request and answer types.
  qp::api::Request req;
  req.SetMethod("OPTIONS");
  req.Header().Add("Origin", std::string(origin));
  req.Header().Add("Access-Control-Request-Method", "POST");
  req.Header().Add("Access-Control-Request-Headers", std::string(requested));
  QP_FUZZ_CHECK(qp::api::Cors::IsPreflight(req), origin);
  qp::api::Response res;
  cors.HandlePreflight(req, res);
  const bool granted = res.Header().Has("Access-Control-Allow-Origin");
  QP_FUZZ_CHECK(granted == (allowed && cors.HeadersAllowed(names)), origin);
  if (granted && !cors.OriginAllowed("*not-an-origin*")) {
    QP_FUZZ_CHECK(res.Header().Value("Access-Control-Allow-Origin") == origin, origin);
  }
  return 0;
}
