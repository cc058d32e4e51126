/*
 * Checks the service middleware through whole requests: how request ids are generated and passed
 * on, the body and time limits that apply under the PDF prefix, one access-log line per request,
 * and the two recovery layers. LogCapture redirects the process log sink into a vector while it
 * lives. FieldOf pulls one key=value field out of a captured line. ServiceRouterTest builds a
 * fresh root router from stub endpoints on every Serve call and runs it synchronously. The
 * endpoints record what they saw in the fixture's fields, so tests can set that against the
 * response and the log.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>

#include "api/middleware.hpp"
#include "api/routes.hpp"
#include "base/log.hpp"
#include "run_handler.hpp"

namespace qp::api {
namespace {

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Color is switched off so the captured lines hold no escape codes and plain-text searches
  // match. The sink captures this, so the capture must outlive any logging it receives; the
  // destructor detaches it.
  LogCapture() {
    log::SetColor(false);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Guards lines_, which the sink appends to and Lines() copies.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Finds " name=" and returns the value after it. That value is either a double-quoted string,
// returned with its quotes and allowing backslash escapes, or a run of non-blank bytes. For a line
// holding path="/nowhere x" status=404, "path" gives the quoted text and "status" gives 404. An
// absent field gives an empty string.
std::string FieldOf(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + name + "=(\"(?:[^\"\\\\]|\\\\.)*\"|\\S+)"))) return "";
  return m[1];
}

TEST(RequestId, PrefixAndCounterFormat) {
  const std::string& prefix = RequestIdPrefix();
  EXPECT_TRUE(std::regex_match(prefix, std::regex("[^/]+/[A-Za-z0-9]{10}"))) << prefix;
  std::string a = NextRequestId();
  std::string b = NextRequestId();
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, std::regex(".*-([0-9]{6,})")));
  ASSERT_TRUE(std::regex_match(b, mb, std::regex(".*-([0-9]{6,})")));
  EXPECT_EQ(a.substr(0, prefix.size() + 1), prefix + "-");
  // Both ids come from one counter, so the second is exactly one above the first; the greedy ".*-"
  // captures the digits after the last dash.
  EXPECT_EQ(std::stoll(mb[1]), std::stoll(ma[1]) + 1);
}

TEST(RequestId, HeaderWinsWhenNotEmpty) {
  std::string seen;
  HandlerFunc h = RequestIdMiddleware([&seen](Request& req, Response&) -> asio::awaitable<void> {
    seen = RequestIdFrom(req.Ctx());
    co_return;
  });
  // A non-empty header is used verbatim, even with a blank inside. An empty one counts as absent,
  // and an id with the process prefix is generated instead.
  for (auto [header, generated] : {std::pair<std::string, bool>{"client-id 1", false},
                                   std::pair<std::string, bool>{"", true}}) {
    Request req;
    testing::Prepare(req, "GET", "/x", {{"x-request-id", header}});
    Response res;
    testing::RunHandler(h, req, res);
    if (generated) {
      EXPECT_TRUE(seen.starts_with(RequestIdPrefix() + "-")) << seen;
    } else {
      EXPECT_EQ(seen, header);
    }
    // The id goes only into the request context and is not echoed as a response header.
    EXPECT_FALSE(res.Header().Has("X-Request-Id"));
  }
}

// The root router with endpoints that do what their name says.
class ServiceRouterTest : public ::testing::Test {
 protected:
  // HandleTableHTML starts an answer and then throws, to show what the inner recoverer discards.
  // HandleTableData throws AbortHandler, which the tests expect to pass that recoverer and reach
  // the outer one.
  ServiceRouterTest() {
    endpoints_.HealthCheck = [this](Request& req, Response& res) -> asio::awaitable<void> {
      Observe(req);
      res.SetBody(std::string("ok"));
      co_return;
    };
    endpoints_.GeneratePDF = [this](Request& req, Response& res) -> asio::awaitable<void> {
      Observe(req);
      auto body = co_await req.ReadBody();
      // A body over the configured limit shows up here as a read error, which this stub turns into
      // a 400 carrying the error text.
      if (!body) {
        res.SetStatus(400);
        res.SetBody("Invalid request body: " + body.error().text());
        co_return;
      }
      res.SetStatus(200);
      res.SetBody(std::string(*body));
    };
    endpoints_.HandleTableHTML = [](Request&, Response& res) -> asio::awaitable<void> {
      res.SetStatus(200);
      res.Header().Set("Content-Type", "application/pdf");
      res.SetBody(std::string("partial"));
      throw std::runtime_error("endpoint bug");
      co_return;
    };
    endpoints_.HandleTableData = [](Request&, Response&) -> asio::awaitable<void> {
      throw AbortHandler();
      co_return;
    };
  }

  // Only endpoints that call this overwrite the recorded values, so a later Serve to /health
  // replaces what a PDF request left.
  void Observe(const Request& req) {
    deadline_ = req.Ctx().Deadline();
    limit_ = req.BodyLimit();
    request_id_ = RequestIdFrom(req.Ctx());
  }

  // A new router is built per call so each test's RouterConfig applies. outer_ctx_ is read after
  // the handler returns, to show that a deadline set for the endpoint is not left on the request's
  // own context.
  Response Serve(const RouterConfig& config, std::string method, std::string target,
                 std::string body = "", std::vector<std::pair<std::string, std::string>> h = {}) {
    HandlerFunc root = NewRouter(endpoints_, config);
    Request req;
    testing::Prepare(req, std::move(method), std::move(target), std::move(h));
    req.SetBody(std::move(body));
    Response res;
    testing::RunHandler(root, req, res);
    outer_ctx_ = req.Ctx();
    return res;
  }

  Endpoints endpoints_;
  std::optional<Clock::time_point> deadline_;
  std::optional<uint64_t> limit_;
  std::string request_id_;
  Context outer_ctx_;
};

TEST_F(ServiceRouterTest, LimitsApplyOnlyUnderThePdfPrefix) {
  RouterConfig config;
  config.MaxContentSize = 8;
  config.PDFTimeout = 30;

  auto before = Clock::now();
  Response res = Serve(config, "POST", "/api/v1/pdf/generate", "12345678");
  EXPECT_EQ(res.Body(), "12345678");
  EXPECT_EQ(limit_, 8u);
  ASSERT_TRUE(deadline_.has_value());
  // The deadline is 30 s after the moment the request ran, so it must lie between before + 30 s
  // and now + 30 s.
  EXPECT_GE(*deadline_, before + std::chrono::seconds(30));
  EXPECT_LE(*deadline_, Clock::now() + std::chrono::seconds(30));
  // The deadline is released when the endpoint returns and does not leak out.
  EXPECT_FALSE(outer_ctx_.Deadline().has_value());

  // One byte over the 8-byte limit: the read fails and GeneratePDF answers 400, so the 8-byte body
  // above shows the limit is inclusive.
  res = Serve(config, "POST", "/api/v1/pdf/generate", "123456789");
  EXPECT_EQ(res.Status(), 400);
  EXPECT_EQ(res.Body(), "Invalid request body: http: request body too large");

  // /health lies outside the PDF prefix, so a 100-byte body is accepted and neither limit is set
  // there.
  Serve(config, "GET", "/health", std::string(100, 'x'));
  EXPECT_FALSE(deadline_.has_value());
  EXPECT_FALSE(limit_.has_value());
}

TEST_F(ServiceRouterTest, ZeroOrNegativeSettingsSwitchTheLimitsOff) {
  for (int v : {0, -1}) {
    RouterConfig config;
    config.MaxContentSize = v;
    config.PDFTimeout = v;
    // 3 << 20 is 3145728 bytes. It must arrive whole, so a setting of 0 or below leaves no cap at
    // that size.
    Response res = Serve(config, "POST", "/api/v1/pdf/generate", std::string(3 << 20, 'x'));
    EXPECT_EQ(res.Body().size(), size_t{3} << 20);
    EXPECT_FALSE(deadline_.has_value());
    EXPECT_FALSE(limit_.has_value());
  }
}

TEST_F(ServiceRouterTest, EveryRequestIsLoggedOnce) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    int status;
  };
  // The 404 path is logged decoded, and quoted because the decoded form has a blank. OPTIONS with
  // the two preflight headers is expected to get 200, although the bare router answers OPTIONS
  // with 405, so a layer outside routing answers it. The table/html endpoint throws and is logged
  // with 500.
  const Case cases[] = {
      {"GET", "/health", {}, "/health", 200},
      {"GET", "/nowhere%20x", {}, "\"/nowhere x\"", 404},
      {"GET", "/api/v1/pdf/generate", {}, "/api/v1/pdf/generate", 405},
      {"OPTIONS", "/api/v1/pdf/generate",
       {{"Origin", "o"}, {"Access-Control-Request-Method", "POST"}}, "/api/v1/pdf/generate", 200},
      {"POST", "/api/v1/pdf/table/html", {}, "/api/v1/pdf/table/html", 500},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    Serve(RouterConfig{}, c.method, c.target, "", c.headers);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.target;
    const std::string& line = lines[0];
    EXPECT_NE(line.find(" INF Request handled "), std::string::npos) << line;
    EXPECT_EQ(FieldOf(line, "method"), c.method) << line;
    EXPECT_EQ(FieldOf(line, "path"), c.path) << line;
    EXPECT_EQ(FieldOf(line, "status"), std::to_string(c.status)) << line;
    EXPECT_TRUE(std::regex_match(FieldOf(line, "duration"), std::regex("[0-9]+(\\.[0-9]+)?")))
        << line;
    EXPECT_TRUE(FieldOf(line, "request_id").starts_with(RequestIdPrefix() + "-")) << line;
  }
}

TEST_F(ServiceRouterTest, LogCarriesTheClientRequestId) {
  LogCapture capture;
  Serve(RouterConfig{}, "GET", "/health", "", {{"X-Request-Id", "abc-123"}});
  EXPECT_EQ(request_id_, "abc-123");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(FieldOf(capture.Lines()[0], "request_id"), "abc-123");
}

TEST_F(ServiceRouterTest, EndpointFaultIsAnsweredByTheInnerRecoverer) {
  LogCapture capture;
  Response res = Serve(RouterConfig{}, "POST", "/api/v1/pdf/table/html",
                       "", {{"Origin", "https://x.example"}});
  EXPECT_EQ(res.Status(), 500);
  // The partial body written before the throw is gone, and the endpoint's 200 is replaced by 500.
  EXPECT_EQ(res.Body(), "");
  // What the layers outside the endpoint set stays.
  EXPECT_EQ(res.Header().Value("Access-Control-Allow-Origin"), "*");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The inner recoverer writes no panic line, so only the request line appears.
  EXPECT_EQ(lines[0].find("Panic recovered"), std::string::npos);
}

TEST_F(ServiceRouterTest, AbortSignalReachesTheOuterRecovery) {
  LogCapture capture;
  Response res = Serve(RouterConfig{}, "POST", "/api/v1/pdf/table/data");
  EXPECT_EQ(res.Status(), 500);
  EXPECT_EQ(res.Body(), "Internal Server Error\n");
  EXPECT_EQ(res.Header().Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header().Value("X-Content-Type-Options"), "nosniff");
  auto lines = capture.Lines();
  // The panic line comes first, then the request line carrying the 500 that the outer recovery
  // wrote.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERR Panic recovered "), std::string::npos) << lines[0];
  EXPECT_EQ(FieldOf(lines[0], "path"), "/api/v1/pdf/table/data");
  EXPECT_EQ(FieldOf(lines[0], "panic"), "\"http: abort handler\"");
  EXPECT_EQ(FieldOf(lines[1], "status"), "500");
}

TEST(Recoverer, LeavesUpgradeRequestsUnanswered) {
  HandlerFunc h = Recoverer([](Request&, Response&) -> asio::awaitable<void> {
    throw std::logic_error("bug");
    co_return;
  });
  Request req;
  testing::Prepare(req, "GET", "/ws", {{"Connection", "upgrade"}});
  Response res;
  // RunHandler rethrows any escaped exception, so reaching this check means the recoverer
  // swallowed it. Status 0 shows that nothing was written for the upgrade request.
  testing::RunHandler(h, req, res);
  EXPECT_EQ(res.Status(), 0);
}

}  // namespace
}  // namespace qp::api
