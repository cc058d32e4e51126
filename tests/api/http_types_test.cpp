/*
 * Tests the HTTP types the handlers share: splitting request targets into path and query, query
 * lookup, the case-insensitive header list, the body limit of a request and the status a response
 * reports for logging.
 */
#include <gtest/gtest.h>

#include "api/http.hpp"
#include "run_handler.hpp"

namespace qp::api {
namespace {

// Only the path is unescaped. The query is kept raw from the first '?', even with bytes such as
// '|' or 'é', and '#' is not split off. Absolute-form targets drop the scheme and host. '*' stays
// as the path for OPTIONS, and a CONNECT authority yields an empty path.
TEST(ParseTarget, SplitsTheFormsClientsSend) {
  struct Case {
    std::string target, method;
    std::string raw_path, path, raw_query;
  };
  const Case cases[] = {
      {"/health", "GET", "/health", "/health", ""},
      {"/a%20b/c?x=1&y", "GET", "/a%20b/c", "/a b/c", "x=1&y"},
      {"/p?data=a|b&t=é{}^`", "GET", "/p", "/p", "data=a|b&t=é{}^`"},
      {"/é|x", "GET", "/é|x", "/é|x", ""},
      {"/a+b", "GET", "/a+b", "/a+b", ""},
      {"/q?bad=%zz%", "GET", "/q", "/q", "bad=%zz%"},
      {"/x?y?z#f", "GET", "/x", "/x", "y?z#f"},
      {"http://host:80/api/v1?q=1", "GET", "/api/v1", "/api/v1", "q=1"},
      {"http://host", "GET", "", "", ""},
      {"*", "OPTIONS", "*", "*", ""},
      {"host:443", "CONNECT", "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target, c.method);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_query, c.raw_query) << c.target;
  }
}

// Path escapes must be complete hex pairs. A target must start with '/' unless the method allows
// another form, and an empty target is refused. The error quotes '%' with the two bytes after it.
TEST(ParseTarget, RefusesBrokenPathEscapesAndStrayForms) {
  for (std::string_view bad : {"/a%zz", "/a%4", "/%", "relative", ""}) {
    EXPECT_FALSE(ParseTarget(bad, "GET")) << bad;
  }
  EXPECT_EQ(ParseTarget("/a%g1", "GET").error().text(), "invalid URL escape \"%g1\"");
}

// Keys are unescaped too, so d%61ta matches data, and '+' becomes a space. A bare key yields an
// empty value. Pairs that fail to unescape or that contain ';' are skipped, and the search goes
// on. A missing key gives nullopt.
TEST(LookupQuery, DecodesTheFirstValueAndSkipsBrokenPairs) {
  struct Case {
    std::string query, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"data=a%20b+c", "data", "a b c"},
      {"data=first&data=second", "data", "first"},
      {"data=a|b", "data", "a|b"},
      {"data=\xc3\xa9", "data", "\xc3\xa9"},
      {"x=1&data", "data", ""},
      {"data=", "data", ""},
      {"d%61ta=k", "data", "k"},
      {"data=%zz&data=ok", "data", "ok"},
      {"data=a;b&data=c", "data", "c"},
      {"&&data=v&", "data", "v"},
      {"other=1", "data", std::nullopt},
      {"", "data", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupQuery(c.query, c.key), c.want) << c.query;
  }
}

// Lookup ignores case, but All() keeps each name as it was added, in insertion order. Set replaces
// every value under the name, and a field with an empty value still counts as present.
TEST(Headers, LookupIgnoresCaseAndKeepsSpellingAndOrder) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("x-custom", "1");
  h.Add("VARY", "Accept");
  EXPECT_EQ(h.Value("vary"), "Origin");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
  EXPECT_EQ(h.All()[1].first, "x-custom");
  h.Set("X-Custom", "2");
  EXPECT_EQ(h.Values("x-custom"), (std::vector<std::string_view>{"2"}));
  h.Del("vary");
  EXPECT_FALSE(h.Has("Vary"));
  EXPECT_FALSE(h.Get("Missing").has_value());
  h.Add("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
}

// The limit applies to the whole body. Five bytes against a limit of four fail with
// ErrBodyTooLarge, and a second read fails too instead of returning what is left. Exactly four
// bytes pass.
TEST(Request, ReadBodyAppliesTheLimitOnce) {
  Request req;
  testing::Prepare(req, "POST", "/x");
  req.SetBody("12345");
  req.SetBodyLimit(4);
  HandlerFunc read = [](Request& r, Response& w) -> asio::awaitable<void> {
    auto first = co_await r.ReadBody();
    auto second = co_await r.ReadBody();
    EXPECT_FALSE(first);
    EXPECT_TRUE(Is(first.error(), ErrBodyTooLarge()));
    EXPECT_EQ(first.error().text(), "http: request body too large");
    EXPECT_FALSE(second);
  };
  Response res;
  testing::RunHandler(read, req, res);

  Request exact;
  testing::Prepare(exact, "POST", "/x");
  exact.SetBody("1234");
  exact.SetBodyLimit(4);
  HandlerFunc echo = [](Request& r, Response& w) -> asio::awaitable<void> {
    auto body = co_await r.ReadBody();
    if (body) w.SetBody(std::string(*body));
  };
  testing::RunHandler(echo, exact, res);
  EXPECT_EQ(res.Body(), "1234");
}

// Reports 0 before anything is written. Setting a body, even an empty one, implies 200, and an
// explicit status overrides it. Write appends to a body that was set as bytes.
TEST(Response, LoggedStatusFollowsWhatWasWritten) {
  Response none;
  EXPECT_EQ(none.LoggedStatus(), 0);
  Response body_only;
  body_only.SetBody(std::string());
  EXPECT_EQ(body_only.LoggedStatus(), 200);
  Response bytes;
  bytes.SetBody(Response::Bytes{'%', 'P'});
  bytes.Write("DF");
  EXPECT_EQ(bytes.Body(), "%PDF");
  bytes.SetStatus(201);
  EXPECT_EQ(bytes.LoggedStatus(), 201);
}

}  // namespace
}  // namespace qp::api
