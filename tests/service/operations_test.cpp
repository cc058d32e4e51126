// Running the real server as an operator does: probes, metrics, a full queue,
// and stopping it by signal (graceful drain, cut-off, second signal).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <future>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/process_tree.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;

bool IsPDF(const HttpAnswer& a) { return a.status == 200 && a.body.rfind("%PDF-", 0) == 0; }

std::string Describe(const HttpAnswer& a) {
  return std::to_string(a.status) + ": " + (IsPDF(a) ? std::string("a PDF") : a.body.substr(0, 300));
}

// A document of `count` table rows (1200 make some thirty pages, a second or
// more of printing on an idle machine) that keeps a browser busy.
std::string SlowDocument(int count) {
  // Builds the JSON request body by plain concatenation. The cells hold only digits and "Item", so
  // nothing needs escaping. For example, i = 200 gives the row 200, "Item 200" and 1400 % 1000 =
  // 400, so "400.00".
  std::string rows;
  for (int i = 0; i < count; ++i) {
    rows += "<tr><td>" + std::to_string(i) + "</td><td>Item " + std::to_string(i) + "</td><td>" +
            std::to_string(i * 7 % 1000) + ".00</td></tr>";
  }
  // The rows go inside a JSON string unescaped, so they must never contain a double quote or a
  // backslash.
  return R"({"html":"<h1>Slow</h1><table>)" + rows + R"(</table>"})";
}

constexpr const char* kSmallDocument = R"({"html":"<h1>Small</h1><p>printed</p>"})";

// The body is moved into the lambda so it outlives the caller's argument. std::launch::async sends
// the request at once on its own thread while the test goes on. The 180-second limit covers a
// document that waits behind others in the queue or during a drain.
std::future<HttpAnswer> PostAsync(uint16_t port, std::string body) {
  return std::async(std::launch::async, [port, body = std::move(body)] {
    return HttpCall(port, "POST", "/api/v1/pdf/generate", body, 180);
  });
}

// One scrape, as series text (name and labels as written) -> value. Every
// line must be a comment or a sample; anything else fails the test.
std::map<std::string, double> Scrape(const ServerProcess& server) {
  HttpAnswer a = server.Get("/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> series;
  // Group 1 is the name plus its brace block exactly as written, and group 3 is the value. For
  // example, quireprint_browsers{state="idle"} 1 is stored under that whole text with value 1.
  // Lookups must therefore give the labels in the server's own order and quoting.
  static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) ([-+0-9.eEInfa]+))");
  static const std::regex kComment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
  std::istringstream in(a.body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::smatch m;
    if (std::regex_match(line, m, kSample)) {
      // A series seen twice keeps its last value. std::stod also reads "+Inf".
      series[m[1]] = std::stod(m[3]);
    } else {
      // Any non-empty line that is not a sample must be a HELP or TYPE comment. Other comment
      // forms fail the test.
      EXPECT_TRUE(std::regex_match(line, kComment)) << "not exposition text: " << line;
    }
  }
  return series;
}

// A missing series records a failure but returns -1, so the test runs on. Deltas computed from it
// are then meaningless, but the failure is already reported.
double At(const std::map<std::string, double>& s, const std::string& key) {
  auto it = s.find(key);
  EXPECT_NE(it, s.end()) << "no series " << key;
  return it == s.end() ? -1 : it->second;
}

// Waits until the server's own figures say `cond`.
bool ScrapeUntil(const ServerProcess& server, const std::function<bool(const std::map<std::string, double>&)>& cond) {
  // Each try scrapes afresh, and that scrape is itself one request in flight, which the in-flight
  // counts below allow for.
  return Eventually([&] { return cond(Scrape(server)); }, 60s);
}

// The browsers of a server and their profile folders, to tell afterwards that
// none of them is left.
struct Browsers {
  std::vector<std::pair<pid_t, std::string>> processes;
  std::vector<std::string> profiles;

  // Each browser's profile folder is recorded, and so is every process under it with its command
  // line. The command line goes to StillThere along with the pid.
  static Browsers Of(pid_t server, const std::string& root) {
    Browsers b;
    for (pid_t p : BrowserPids(server, root)) {
      b.processes.emplace_back(p, Cmdline(p));
      b.profiles.push_back(ProfileDirOf(p));
      for (pid_t h : Descendants(p)) b.processes.emplace_back(h, Cmdline(h));
    }
    return b;
  }
  // An empty result means no recorded process or profile remains. Otherwise the text names what is
  // left and serves as the failure message.
  std::string Left() const {
    std::string left;
    for (const auto& [pid, cmd] : processes) {
      if (StillThere(pid, cmd)) left += "process " + std::to_string(pid) + " ";
    }
    for (const auto& p : profiles) {
      if (std::filesystem::exists(p)) left += "profile " + p + " ";
    }
    return left;
  }
};

// ---- one server for probes, metrics and the queue limit ----

class Operations : public ::testing::Test {
 protected:
  // One server is shared by every Operations test. Its counters therefore pile up across tests,
  // which is why the metric checks compare before and after values. One browser and a queue limit
  // of 1 let a single slow document plus one waiting document fill the queue.
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    server_ = new ServerProcess;
    if (!server_->Start(*tmp_ / "srv", {{"BROWSER_POOL_SIZE", "1"}, {"PDF_QUEUE_LIMIT", "1"}})) {
      FAIL() << "server did not start: " << server_->Log();
    }
  }
  // The server is deleted before the temporary folder it runs in.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  static inline TempDir* tmp_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(Operations, ProbesGoThroughTheServiceMiddleware) {
  const struct {
    const char* path;
    const char* body;
  } probes[] = {{"/livez", "ok\n"}, {"/readyz", "ok\n"}};
  for (const auto& p : probes) {
    // The Origin and X-Request-Id headers show that probes pass through the same layers as the
    // API: CORS headers are added and the access log carries the request id.
    HttpAnswer a = server_->Call("GET", p.path, "", 10, {"Origin: https://app.example", "X-Request-Id: probe-1"});
    EXPECT_EQ(a.status, 200) << p.path;
    EXPECT_EQ(a.body, p.body) << p.path;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << p.path;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*") << p.path;
    EXPECT_NE(server_->Log().find(std::string("path=") + p.path + " request_id=probe-1 status=200"),
              std::string::npos)
        << server_->Log();
  }
  HttpAnswer health = server_->Get("/health");
  EXPECT_EQ(health.status, 200);
  // Only the start of the body is fixed. "available":1 says the single browser is idle between
  // tests.
  EXPECT_EQ(health.body.rfind(R"({"status":"healthy","browser_pool":{"available":1,"closed":false,"size":1})", 0), 0u)
      << health.body;
  EXPECT_EQ(server_->Call("POST", "/readyz").status, 405);
}

TEST_F(Operations, MetricsMoveWithTheWork) {
  auto before = Scrape(*server_);
  // Every family is there from the start, with its type.
  std::string text = server_->Get("/metrics").body;
  for (const char* type : {"# TYPE quireprint_documents_total counter", "# TYPE quireprint_document_duration_seconds histogram",
                           "# TYPE quireprint_browser_wait_seconds histogram", "# TYPE quireprint_browsers gauge",
                           "# TYPE quireprint_queue_waiting gauge", "# TYPE quireprint_requests_in_flight gauge",
                           "# TYPE quireprint_browser_restarts_total counter",
                           "# TYPE quireprint_page_recycles_total counter", "# TYPE quireprint_barcodes_total counter",
                           "# TYPE process_resident_memory_bytes gauge", "# TYPE process_open_fds gauge",
                           "# TYPE process_cpu_seconds_total counter"}) {
    EXPECT_NE(text.find(type), std::string::npos) << type;
  }
  EXPECT_EQ(At(before, R"(quireprint_browsers{state="idle"})"), 1);
  EXPECT_EQ(At(before, R"(quireprint_browsers{state="busy"})"), 0);
  EXPECT_EQ(At(before, "quireprint_queue_waiting"), 0);
  // The scrape is counted while it runs, so 1 means nothing else is in flight.
  EXPECT_EQ(At(before, "quireprint_requests_in_flight"), 1);  // the scrape itself
  EXPECT_GT(At(before, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(At(before, "process_open_fds"), 3);
  EXPECT_GT(At(before, "process_cpu_seconds_total"), 0);

  // Six requests: one good document, one empty body (400, client_error), one CSV table, and three
  // barcodes (png, no format, svg). The table below expects svg to move by 2, so a request without
  // a format counts as svg. Browser waits move by 2 because the 400 never reaches a browser, yet
  // both generate calls are timed.
  ASSERT_TRUE(IsPDF(server_->Post("/api/v1/pdf/generate", kSmallDocument)));
  ASSERT_EQ(server_->Post("/api/v1/pdf/generate", "{}").status, 400);
  ASSERT_EQ(server_->Post("/api/v1/pdf/table/csv", R"({"csv":"a,b\n1,2\n"})").status, 200);
  ASSERT_EQ(server_->Get("/api/v1/pdf/barcode?data=1&format=png").status, 200);
  ASSERT_EQ(server_->Get("/api/v1/pdf/barcode?data=1").status, 200);
  ASSERT_EQ(server_->Get("/api/v1/pdf/barcode?data=1&format=svg").status, 200);
  auto after = Scrape(*server_);

  const struct {
    std::string series;
    double delta;
  } moved[] = {
      {R"(quireprint_documents_total{endpoint="generate",outcome="ok"})", 1},
      {R"(quireprint_documents_total{endpoint="generate",outcome="client_error"})", 1},
      {R"(quireprint_documents_total{endpoint="generate",outcome="server_error"})", 0},
      {R"(quireprint_documents_total{endpoint="table_csv",outcome="ok"})", 1},
      {R"(quireprint_documents_total{endpoint="table_html",outcome="ok"})", 0},
      {R"(quireprint_document_duration_seconds_count{endpoint="generate"})", 2},
      {R"(quireprint_document_duration_seconds_count{endpoint="table_csv"})", 1},
      {"quireprint_browser_wait_seconds_count", 2},  // the two printed documents
      {R"(quireprint_barcodes_total{format="png"})", 1},
      {R"(quireprint_barcodes_total{format="svg"})", 2},
      {"quireprint_browser_restarts_total", 0},
  };
  for (const auto& m : moved) {
    EXPECT_EQ(At(after, m.series) - At(before, m.series), m.delta) << m.series;
  }
  EXPECT_GT(At(after, R"(quireprint_document_duration_seconds_sum{endpoint="generate"})"),
            At(before, R"(quireprint_document_duration_seconds_sum{endpoint="generate"})"));
  // A histogram's +Inf bucket must equal its count.
  EXPECT_EQ(At(after, R"(quireprint_document_duration_seconds_bucket{endpoint="generate",le="+Inf"})"),
            At(after, R"(quireprint_document_duration_seconds_count{endpoint="generate"})"));
}

TEST_F(Operations, AFullQueueIsRefusedAtOnceAndTheQueuedStillPrint) {
  const uint16_t port = server_->port();
  // Each step waits for the server's own figures before the next one. This makes the order
  // certain: the only browser is busy, then one document waits and the limit of 1 is reached.
  auto printing = PostAsync(port, SlowDocument(1200));
  ASSERT_TRUE(ScrapeUntil(*server_, [](const auto& s) { return At(s, R"(quireprint_browsers{state="busy"})") == 1; }));
  auto queued = PostAsync(port, kSmallDocument);
  ASSERT_TRUE(ScrapeUntil(*server_, [](const auto& s) { return At(s, "quireprint_queue_waiting") == 1; }));
  auto before = Scrape(*server_);

  // Sent directly with an Origin header so that the CORS expose list can be checked on the
  // refusal.
  HttpAnswer refused = HttpCall(port, "POST", "/api/v1/pdf/generate", kSmallDocument, 30,
                                {"Origin: https://app.example"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"Too Many Requests\",\"message\":\"too many documents waiting for a browser\"}\n");
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json");
  EXPECT_NE(refused.Header("Access-Control-Expose-Headers").find("Retry-After"), std::string::npos);
  // Tables wait for the same browsers; barcodes and probes never queue.
  EXPECT_EQ(server_->Post("/api/v1/pdf/table/csv", R"({"csv":"a\n1\n"})").status, 429);
  EXPECT_EQ(server_->Get("/api/v1/pdf/barcode?data=1").status, 200);
  EXPECT_EQ(server_->Get("/readyz").status, 200);
  EXPECT_EQ(server_->Get("/health").status, 200);

  // Both earlier documents still print despite the refusals made while they were queued or
  // printing.
  HttpAnswer first = printing.get();
  HttpAnswer second = queued.get();
  EXPECT_TRUE(IsPDF(first)) << Describe(first);
  EXPECT_TRUE(IsPDF(second)) << Describe(second);
  auto after = Scrape(*server_);
  // The baseline was scraped after the queue filled, so the two refusals are the only rejections
  // counted.
  EXPECT_EQ(At(after, R"(quireprint_documents_total{endpoint="generate",outcome="rejected"})") -
                At(before, R"(quireprint_documents_total{endpoint="generate",outcome="rejected"})"),
            1);
  EXPECT_EQ(At(after, R"(quireprint_documents_total{endpoint="table_csv",outcome="rejected"})") -
                At(before, R"(quireprint_documents_total{endpoint="table_csv",outcome="rejected"})"),
            1);
  // The refusal is the caller's answer, not a failure of the service.
  EXPECT_EQ(server_->Log().find("Failed to generate PDF"), std::string::npos);
}

// ---- stopping ----

class Stopping : public ::testing::Test {
 protected:
  bool Start(std::map<std::string, std::string> env) {
    // TMPDIR points at the test's own folder, so the browsers' profiles land under root_, where
    // BrowserPids and the leftover check look.
    root_ = tmp_.path() + "/quireprint-browsers";
    env["TMPDIR"] = tmp_.path();
    return server_.Start(tmp_ / "srv", env);
  }
  // False when the process died by a signal, since WIFEXITED is then false.
  static bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

  TempDir tmp_;
  std::string root_;
  ServerProcess server_;
};

TEST_F(Stopping, DrainAnswersEveryDocumentInFlightAndExitsCleanly) {
  // SHUTDOWN_DELAY keeps accepting for 2 seconds after the signal while /readyz fails.
  // SHUTDOWN_TIMEOUT of 120 lets every slow document finish.
  ASSERT_TRUE(Start({{"BROWSER_POOL_SIZE", "2"}, {"SHUTDOWN_DELAY", "2"}, {"SHUTDOWN_TIMEOUT", "120"}}))
      << server_.Log();
  Browsers browsers = Browsers::Of(server_.pid(), root_);
  ASSERT_EQ(browsers.profiles.size(), 2u);

  std::vector<std::future<HttpAnswer>> docs;
  // Long enough that most are still printing when the delay is over, even
  // on an idle machine.
  for (int i = 0; i < 8; ++i) docs.push_back(PostAsync(server_.port(), SlowDocument(1200)));
  // All eight received (the ninth request is the scrape).
  ASSERT_TRUE(ScrapeUntil(server_, [](const auto& s) { return At(s, "quireprint_requests_in_flight") == 9; }));

  server_.Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return server_.Get("/readyz").status == 503; }, 10s));
  // Still serving everything meanwhile, with the reason on /readyz.
  HttpAnswer ready = server_.Get("/readyz");
  EXPECT_EQ(ready.body, "shutting down\n");
  HttpAnswer live = server_.Get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.Header("Connection"), "close");
  // Then new connections are refused while the documents are still printing.
  ASSERT_TRUE(Eventually([&] { return server_.Call("GET", "/livez", "", 5).status == 0; }, 20s));
  // Counts the documents still unanswered once accepting stopped. If there are none, the drain had
  // nothing to wait for.
  size_t unanswered = 0;
  for (auto& d : docs) unanswered += d.wait_for(0s) != std::future_status::ready;
  EXPECT_GT(unanswered, 0u) << "every document ended before accepting stopped; the test shows nothing";

  for (auto& d : docs) {
    HttpAnswer a = d.get();
    EXPECT_TRUE(IsPDF(a)) << Describe(a);
    EXPECT_EQ(a.Header("Connection"), "close");
  }
  EXPECT_TRUE(ExitedWith(server_.Wait(), 0));
  EXPECT_TRUE(Eventually([&] { return browsers.Left().empty(); }, 30s)) << browsers.Left();
  std::string log = server_.Log();
  EXPECT_NE(log.find("INF Shutting down signal=SIGTERM\n"), std::string::npos) << log;
  std::smatch m;
  // cut_off=0 shows nothing was dropped. The documents finished during the drain must be among
  // those counted as finished.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("INF Server stopped cut_off=0 finished=([0-9]+)\n"))) << log;
  EXPECT_GE(std::stoi(m[1]), static_cast<int>(unanswered));
}

TEST_F(Stopping, ARequestOutlastingTheTimeoutIsCutOff) {
  // A one-second timeout with a request that can never complete forces a cut-off.
  ASSERT_TRUE(Start({{"BROWSER_POOL_SIZE", "1"}, {"SHUTDOWN_TIMEOUT", "1"}})) << server_.Log();
  // Received, but its body never completes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The header promises 100 body bytes, but only 8 are sent, so the handler keeps waiting for the
  // rest.
  std::string partial = "POST /api/v1/pdf/generate HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"html\":";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // The stuck request plus the scrape.
  ASSERT_TRUE(ScrapeUntil(server_, [](const auto& s) { return At(s, "quireprint_requests_in_flight") == 2; }));

  // The socket stays open until the server has exited, so the request is still in flight when the
  // timeout ends it. Exit code 0 is still expected.
  server_.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(server_.Wait(), 0));
  ::close(fd);
  std::string log = server_.Log();
  EXPECT_NE(log.find("INF Shutting down signal=SIGINT\n"), std::string::npos) << log;
  // The scrape that saw the request in flight may itself still be finishing
  // its answer when accepting stops (the client has read it, the server has
  // not yet seen its write complete): then it is counted as finished.
  EXPECT_TRUE(std::regex_search(log, std::regex("INF Server stopped cut_off=1 finished=[01]\n"))) << log;
}

TEST_F(Stopping, ASecondSignalEndsTheDrainAtOnceAndTakesTheBrowsers) {
  // A 600-second delay keeps the first drain going, so only the second signal can end it. That
  // ending gives exit code 1, takes the browsers down and leaves the slow document without a PDF.
  ASSERT_TRUE(Start({{"BROWSER_POOL_SIZE", "2"}, {"SHUTDOWN_DELAY", "600"}})) << server_.Log();
  Browsers browsers = Browsers::Of(server_.pid(), root_);
  ASSERT_EQ(browsers.profiles.size(), 2u);
  auto printing = PostAsync(server_.port(), SlowDocument(1200));
  ASSERT_TRUE(ScrapeUntil(server_, [](const auto& s) { return At(s, R"(quireprint_browsers{state="busy"})") == 1; }));

  server_.Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return server_.Get("/readyz").status == 503; }, 10s));
  server_.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(server_.Wait(), 1));
  EXPECT_TRUE(Eventually([&] { return browsers.Left().empty(); }, 30s)) << browsers.Left();
  EXPECT_NE(server_.Log().find("Second signal, stopping at once signal=SIGTERM"), std::string::npos) << server_.Log();
  EXPECT_FALSE(IsPDF(printing.get()));
}

TEST_F(Stopping, ReadinessFailsWhenNoBrowserIsAlive) {
  // A browser that starts once: its replacement cannot.
  const std::string wrapper = tmp_ / "chromium-once";
  // The first run leaves a marker file next to the script, and every later run exits 1. This way
  // the pool's replacement for the killed browser cannot start.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "[ -e \"$0.used\" ] && exit 1\n"
                            "touch \"$0.used\"\n"
                            "exec /usr/bin/chromium \"$@\"\n";
  // Makes the script runnable.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ASSERT_TRUE(Start({{"BROWSER_POOL_SIZE", "1"}, {"CHROMIUM_PATH", wrapper}})) << server_.Log();
  EXPECT_EQ(server_.Get("/readyz").status, 200);
  std::vector<pid_t> pids = BrowserPids(server_.pid(), root_);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);

  // Readiness fails with its reason, while liveness and /health stay 200. The failed restart still
  // counts in quireprint_browser_restarts_total.
  ASSERT_TRUE(Eventually([&] { return server_.Get("/readyz").status == 503; }, 30s)) << server_.Log();
  EXPECT_EQ(server_.Get("/readyz").body, "no browser is alive\n");
  EXPECT_EQ(server_.Get("/livez").status, 200);
  EXPECT_EQ(server_.Get("/health").status, 200);
  EXPECT_TRUE(ScrapeUntil(server_, [](const auto& s) { return At(s, "quireprint_browser_restarts_total") >= 1; }));
}

TEST_F(Stopping, BadSettingsEndTheStart) {
  const struct {
    const char* var;
    const char* value;
    const char* line;
  } cases[] = {
      {"SHUTDOWN_DELAY", "-1",
       "FTL Failed to parse configuration error=\"SHUTDOWN_DELAY must not be negative, got -1\"\n"},
      {"SHUTDOWN_TIMEOUT", "-5",
       "FTL Failed to parse configuration error=\"SHUTDOWN_TIMEOUT must not be negative, got -5\"\n"},
      {"PDF_QUEUE_LIMIT", "-1",
       "FTL Failed to parse configuration error=\"PDF_QUEUE_LIMIT must not be negative, got -1\"\n"},
      {"PDF_QUEUE_LIMIT", "many",
       "FTL Failed to parse configuration error=\"env: parse error on field \\\"PDFQueueLimit\\\" of type "
       "\\\"int\\\": parsing \\\"many\\\": invalid syntax\"\n"},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    // Start must report failure, and the log must hold the fatal configuration line. The last case
    // shows a non-numeric value being rejected by the environment parser, with its quotes escaped
    // inside the logged error.
    EXPECT_FALSE(server.Start(tmp_ / c.var, {{c.var, c.value}})) << c.var;
    EXPECT_NE(server.Log().find(c.line), std::string::npos) << server.Log();
  }
}

}  // namespace
}  // namespace qp::testing
