/*
 * Decides and writes the CORS headers of each response from one fixed set of options. The
 * constructor normalises the options once: origins go to lower case and are split into exact
 * entries and one-star patterns, methods go to upper case, header names take canonical form, and
 * the exposed names are joined into one header value. Requests are sorted by IsPreflight.
 * Preflights go to HandlePreflight and are answered without reaching the next handler; all others
 * go to HandleActual and then on. ToMiddleware copies the object into shared ownership, so the
 * middleware does not depend on the original.
 */
#include "api/cors.hpp"

#include <algorithm>
#include <memory>

#include "base/text.hpp"

namespace qp::api {
namespace {

constexpr int kServiceMaxAge = 300;

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// The separator goes only between parts. An empty list gives an empty string, and HandleActual
// then sends no "Access-Control-Expose-Headers".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

CorsOptions ServiceCorsOptions(std::vector<std::string> allowed_origins) {
  CorsOptions o;
  o.AllowedOrigins = std::move(allowed_origins);
  o.AllowedMethods = {"GET", "POST", "OPTIONS"};
  o.AllowedHeaders = {"Accept", "Authorization", "Content-Type", "X-CSRF-Token"};
  o.ExposedHeaders = {"Link", "Retry-After", "X-Generation-Time-Ms"};
  o.AllowCredentials = true;
  o.MaxAge = kServiceMaxAge;
  return o;
}

// `upper` is set from the character just written, so only the first character and the one right
// after each hyphen are raised. Digits and other bytes are left alone but still clear the flag.
// For example, "x-CSRF-token" becomes "X-Csrf-Token". That is why both the configured and the
// requested names go through here before they are compared.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    if (!upper && IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Each blank or comma ends a name, and runs of them give empty pieces, which are skipped. For
// example, "accept, x-csrf-token" gives "Accept" and "X-Csrf-Token".
std::vector<std::string> ParseHeaderList(std::string_view value) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < value.size()) {
    size_t end = value.find_first_of(", ", i);
    if (end == std::string_view::npos) end = value.size();
    if (end > i) names.push_back(CanonicalHeaderKey(value.substr(i, end - i)));
    i = end + 1;
  }
  return names;
}

Cors::Cors(const CorsOptions& o) {
  if (o.AllowedOrigins.empty()) all_origins_ = true;
  for (const auto& entry : o.AllowedOrigins) {
    std::string origin = ToLower(entry);
    // A "*" entry stops the loop. Entries stored before it stay, but OriginAllowed returns before
    // looking at them.
    if (origin == "*") {
      all_origins_ = true;
      break;
    }
    if (size_t star = origin.find('*'); star != std::string::npos) {
      patterns_.push_back({origin.substr(0, star), origin.substr(star + 1)});
    } else {
      origins_.push_back(std::move(origin));
    }
  }
  for (const auto& m : o.AllowedMethods) methods_.push_back(ToUpper(m));
  for (const auto& h : o.AllowedHeaders) headers_.push_back(CanonicalHeaderKey(h));
  // "Origin" is added after the configured names, so a preflight that lists it among its requested
  // headers passes HeadersAllowed.
  headers_.push_back("Origin");
  std::vector<std::string> exposed;
  for (const auto& h : o.ExposedHeaders) exposed.push_back(CanonicalHeaderKey(h));
  exposed_ = Join(exposed, ", ");
  credentials_ = o.AllowCredentials;
  max_age_ = o.MaxAge;
}

bool Cors::OriginAllowed(std::string_view origin) const {
  if (all_origins_) return true;
  std::string o = ToLower(origin);
  if (Contains(origins_, o)) return true;
  for (const auto& p : patterns_) {
    // The size check keeps prefix and suffix from overlapping. Pattern "ab*ba" must not match
    // "aba": that string starts with "ab" and ends with "ba" but is shorter than 4.
    if (o.size() >= p.prefix.size() + p.suffix.size() && o.starts_with(p.prefix) &&
        o.ends_with(p.suffix)) {
      return true;
    }
  }
  return false;
}

bool Cors::MethodAllowed(std::string_view method) const {
  std::string m = ToUpper(method);
  return m == "OPTIONS" || Contains(methods_, m);
}

bool Cors::HeadersAllowed(const std::vector<std::string>& names) const {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& n) { return Contains(headers_, n); });
}

bool Cors::IsPreflight(const Request& req) {
  return req.Method() == "OPTIONS" && req.Header().Has("Origin") &&
         !req.Header().Value("Access-Control-Request-Method").empty();
}

void Cors::HandlePreflight(const Request& req, Response& res) const {
  Headers& h = res.Header();
  // The Vary fields are added before any check, so caches keep refused and granted answers apart.
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  std::string_view origin = req.Header().Value("Origin");
  std::string method = ToUpper(req.Header().Value("Access-Control-Request-Method"));
  std::vector<std::string> requested;
  for (std::string_view v : req.Header().Values("Access-Control-Request-Headers")) {
    for (auto& n : ParseHeaderList(v)) requested.push_back(std::move(n));
  }
  if (!OriginAllowed(origin) || !MethodAllowed(method) || !HeadersAllowed(requested)) return;
  // With every origin allowed the answer is "*"; otherwise it is the request's own origin as sent,
  // not the lowered form used for matching.
  h.Set("Access-Control-Allow-Origin", all_origins_ ? std::string("*") : std::string(origin));
  // Only the method the browser asked about is named back, not the whole allowed list.
  h.Set("Access-Control-Allow-Methods", method);
  if (!requested.empty()) h.Set("Access-Control-Allow-Headers", Join(requested, ", "));
  if (credentials_) h.Set("Access-Control-Allow-Credentials", "true");
  if (max_age_ > 0) h.Set("Access-Control-Max-Age", std::to_string(max_age_));
}

void Cors::HandleActual(const Request& req, Response& res) const {
  Headers& h = res.Header();
  h.Add("Vary", "Origin");
  std::optional<std::string_view> origin = req.Header().Get("Origin");
  if (!origin || !OriginAllowed(*origin) || !MethodAllowed(req.Method())) return;
  h.Set("Access-Control-Allow-Origin", all_origins_ ? std::string("*") : std::string(*origin));
  if (!exposed_.empty()) h.Set("Access-Control-Expose-Headers", exposed_);
  if (credentials_) h.Set("Access-Control-Allow-Credentials", "true");
}

namespace {

// The shared pointers are parameters taken by value, so the coroutine frame holds them for the
// whole request, however long the lambda that started it lives.
asio::awaitable<void> ServeCors(std::shared_ptr<const Cors> cors,
                                std::shared_ptr<const HandlerFunc> next, Request& req,
                                Response& res) {
  if (Cors::IsPreflight(req)) {
    cors->HandlePreflight(req, res);
    // The status is 200 even when HandlePreflight granted nothing; the browser then refuses
    // because the grant headers are absent.
    res.SetStatus(200);
    co_return;
  }
  cors->HandleActual(req, res);
  co_await (*next)(req, res);
}

}  // namespace

Middleware Cors::ToMiddleware() const {
  // A copy of the whole object is shared by every handler this middleware wraps.
  auto self = std::make_shared<const Cors>(*this);
  return [self](HandlerFunc next) -> HandlerFunc {
    auto n = std::make_shared<const HandlerFunc>(std::move(next));
    return [self, n](Request& req, Response& res) { return ServeCors(self, n, req, res); };
  };
}

}  // namespace qp::api
