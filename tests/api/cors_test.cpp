/*
 * Tests the CORS layer at two levels. Case tables check the pure helpers: origin matching,
 * header-name canonicalising and header-list parsing. CorsTest::Serve checks the middleware by
 * wrapping an endpoint that answers 204 and records whether it ran. A preflight is an OPTIONS
 * request with an Origin header, even an empty one, and a non-empty Access-Control-Request-Method.
 * The layer answers a preflight itself with 200, and the endpoint never runs. Every other request
 * reaches the endpoint, and the layer only adds headers to it.
 */
#include <gtest/gtest.h>

#include "api/cors.hpp"
#include "run_handler.hpp"

namespace qp::api {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An empty list allows every origin, as "*" does. Exact entries compare case-insensitively and
// whole, so an added port makes a different origin.
TEST(Cors, OriginMatching) {
  struct Case {
    std::vector<std::string> configured;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "https://any.example", true},
      {{"*"}, "https://any.example", true},
      {{"*"}, "", true},
      {{"https://a.example", "*"}, "https://b.example", true},
      {{"https://a.example"}, "https://a.example", true},
      {{"https://a.example"}, "HTTPS://A.Example", true},
      {{"HTTPS://A.EXAMPLE"}, "https://a.example", true},
      {{"https://a.example"}, "https://a.example:8080", false},
      {{"https://a.example"}, "https://b.example", false},
      {{"https://a.example"}, "", false},
      {{"https://*.example.com"}, "https://app.example.com", true},
      {{"https://*.example.com"}, "https://.example.com", true},
      {{"https://*.example.com"}, "https://example.com", false},
      {{"https://*.example.com"}, "http://app.example.com", false},
      // Prefix and suffix must not overlap: "ab*ba" does not match "aba".
      {{"ab*ba"}, "aba", false},
      {{"ab*ba"}, "abba", true},
      // Only the first "*" splits; a later one is literal.
      {{"a*b*c"}, "axb*c", true},
      {{"a*b*c"}, "axbyc", false},
      {{"http://localhost:*"}, "http://localhost:3000", true},
  };
  // The failure message shows only the first configured entry.
  for (const auto& c : cases) {
    CorsOptions o;
    o.AllowedOrigins = c.configured;
    EXPECT_EQ(Cors(o).OriginAllowed(c.origin), c.allowed)
        << c.origin << " against " << (c.configured.empty() ? "(none)" : c.configured[0]);
  }
}

// Each dash-separated word gets its first letter upper-cased and the rest lower-cased. "_" is not
// a separator, so x_y-1z becomes X_y-1z, and a leading digit stays as it is.
TEST(Cors, CanonicalHeaderKey) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"},
      {"x-csrf-token", "X-Csrf-Token"}, {"X-CSRF-Token", "X-Csrf-Token"},
      {"accept", "Accept"},             {"x--a", "X--A"},
      {"-x", "-X"},                     {"x_y-1z", "X_y-1z"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Entries are trimmed and canonicalised, and empty entries between commas vanish.
TEST(Cors, ParseHeaderList) {
  EXPECT_EQ(ParseHeaderList("content-type, x-csrf-token"),
            (std::vector<std::string>{"Content-Type", "X-Csrf-Token"}));
  EXPECT_EQ(ParseHeaderList(" ,accept,,  origin ,"), (std::vector<std::string>{"Accept", "Origin"}));
  EXPECT_TRUE(ParseHeaderList("").empty());
  EXPECT_TRUE(ParseHeaderList(" , ").empty());
}

class CorsTest : public ::testing::Test {
 protected:
  // Runs the service's CORS layer in front of an endpoint that answers 204.
  Response Serve(const std::vector<std::string>& origins, std::string method, Fields headers) {
    // Reset on every call, so tests that loop over cases see only the current run.
    next_called_ = false;
    HandlerFunc endpoint = [this](Request&, Response& res) -> asio::awaitable<void> {
      next_called_ = true;
      res.SetStatus(204);
      co_return;
    };
    // The tests rely on ServiceCorsOptions allowing GET, POST and OPTIONS, the headers Accept,
    // Authorization, Content-Type, Origin and X-Csrf-Token, and a max age of 300. Only the origins
    // vary.
    HandlerFunc h = Cors(ServiceCorsOptions(origins)).ToMiddleware()(endpoint);
    Request req;
    testing::Prepare(req, std::move(method), "/api/v1/pdf/generate", std::move(headers));
    Response res;
    testing::RunHandler(h, req, res);
    return res;
  }

  bool next_called_ = false;
};

// A preflight varies on all three request headers whether or not it is granted; other requests
// vary only on Origin.
const std::vector<std::string_view> kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                                      "Access-Control-Request-Headers"};

// Pins the exact header fields and their order: the Vary fields come first, then the grant. The
// requested method and header come back canonicalised, post as POST and content-type as
// Content-Type. The answer is 200 with no body.
TEST_F(CorsTest, GrantedPreflight) {
  Response res = Serve({"*"}, "OPTIONS",
                       {{"Origin", "https://x.example"},
                        {"Access-Control-Request-Method", "post"},
                        {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_FALSE(next_called_);
  EXPECT_EQ(res.Status(), 200);
  EXPECT_FALSE(res.BodyWritten());
  const Headers::Field want[] = {
      {"Vary", "Origin"},
      {"Vary", "Access-Control-Request-Method"},
      {"Vary", "Access-Control-Request-Headers"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Max-Age", "300"},
  };
  EXPECT_EQ(res.Header().All(), std::vector<Headers::Field>(std::begin(want), std::end(want)));
}

// A denied preflight still answers 200 with the Vary fields but carries no grant header at all. A
// single disallowed header in the list denies the whole preflight. A listed origin is echoed in
// the request's spelling, not the configured one.
TEST_F(CorsTest, PreflightGrantsOnlyWhenOriginMethodAndEveryHeaderPass) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    Fields headers;
    std::string allow_origin;  // empty: nothing granted
    std::string allow_headers;
  };
  // In the "all allowed headers" case, commas and spaces both separate the requested names. The
  // grant lists them canonicalised, in request order.
  const Case cases[] = {
      {"listed origin echoed as sent", {"https://A.example"},
       {{"Origin", "https://a.EXAMPLE"}, {"Access-Control-Request-Method", "GET"}},
       "https://a.EXAMPLE", ""},
      {"options is always a method", {"*"},
       {{"Origin", "o"}, {"Access-Control-Request-Method", "OPTIONS"}}, "*", ""},
      {"all allowed headers", {"*"},
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "accept,authorization, X-CSRF-TOKEN origin"}},
       "*", "Accept, Authorization, X-Csrf-Token, Origin"},
      {"empty origin is still a preflight", {"*"},
       {{"Origin", ""}, {"Access-Control-Request-Method", "POST"}}, "*", ""},
      {"origin not listed", {"https://a.example"},
       {{"Origin", "https://b.example"}, {"Access-Control-Request-Method", "POST"}}, "", ""},
      {"method not allowed", {"*"},
       {{"Origin", "o"}, {"Access-Control-Request-Method", "DELETE"}}, "", ""},
      {"one header not allowed", {"*"},
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, x-other"}},
       "", ""},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.origins, "OPTIONS", c.headers);
    EXPECT_FALSE(next_called_) << c.name;
    EXPECT_EQ(res.Status(), 200) << c.name;
    EXPECT_EQ(res.Header().Values("Vary"), kPreflightVary) << c.name;
    EXPECT_EQ(res.Header().Value("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    EXPECT_EQ(res.Header().Value("Access-Control-Allow-Headers"), c.allow_headers) << c.name;
    EXPECT_EQ(res.Header().Has("Access-Control-Max-Age"), !c.allow_origin.empty()) << c.name;
    EXPECT_EQ(res.Header().Has("Access-Control-Allow-Credentials"), !c.allow_origin.empty())
        << c.name;
  }
}

TEST_F(CorsTest, OptionsWithoutPreflightMarksIsPassedOn) {
  // A missing Origin or an empty Access-Control-Request-Method makes the OPTIONS request ordinary,
  // so it reaches the endpoint and varies only on Origin.
  for (const Fields& headers : {Fields{{"Access-Control-Request-Method", "POST"}},
                                Fields{{"Origin", "o"}, {"Access-Control-Request-Method", ""}},
                                Fields{{"Origin", "o"}}}) {
    Response res = Serve({"*"}, "OPTIONS", headers);
    EXPECT_TRUE(next_called_);
    EXPECT_EQ(res.Header().Values("Vary"), (std::vector<std::string_view>{"Origin"}));
  }
}

// Non-preflight requests always reach the endpoint and keep its 204, whatever the CORS verdict. A
// method outside the allowed list, such as PUT, withholds the grant without blocking the request.
// Granted answers add Expose-Headers and Allow-Credentials but never Max-Age.
TEST_F(CorsTest, ActualRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string method;
    Fields headers;
    std::string allow_origin;
  };
  const Case cases[] = {
      {"any origin", {"*"}, "POST", {{"Origin", "https://x.example"}}, "*"},
      {"listed origin in other case", {"https://a.example"}, "GET",
       {{"Origin", "HTTPS://A.EXAMPLE"}}, "HTTPS://A.EXAMPLE"},
      {"pattern", {"https://*.a.example"}, "GET", {{"Origin", "https://w.a.example"}},
       "https://w.a.example"},
      {"other origin", {"https://a.example"}, "GET", {{"Origin", "https://b.example"}}, ""},
      {"no origin", {"*"}, "GET", {}, ""},
      {"method not allowed", {"*"}, "PUT", {{"Origin", "https://x.example"}}, ""},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.origins, c.method, c.headers);
    EXPECT_TRUE(next_called_) << c.name;
    EXPECT_EQ(res.Status(), 204) << c.name;
    EXPECT_EQ(res.Header().Values("Vary"), (std::vector<std::string_view>{"Origin"})) << c.name;
    EXPECT_EQ(res.Header().Value("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    bool granted = !c.allow_origin.empty();
    EXPECT_EQ(res.Header().Value("Access-Control-Expose-Headers"),
              granted ? "Link, Retry-After, X-Generation-Time-Ms" : "")
        << c.name;
    EXPECT_EQ(res.Header().Value("Access-Control-Allow-Credentials"), granted ? "true" : "")
        << c.name;
    EXPECT_FALSE(res.Header().Has("Access-Control-Max-Age")) << c.name;
  }
}

}  // namespace
}  // namespace qp::api
