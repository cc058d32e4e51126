// The real server with a pool of real browsers, and browsers that fail under
// it: killed while printing or idle, a renderer killed mid-document, a
// browser that stops answering. Documents in flight fail with a clear answer
// and no later than their deadline, later documents print, the pool is whole
// again within seconds, and the failed browser leaves no process, profile
// folder or descriptor behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "support/process_tree.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSmallDocument = R"({"html":"<h1>After the fault</h1><p>printed</p>"})";

// A table long enough that printing it keeps a browser busy for a while.
std::string SlowDocument(int rows) {
  std::string html = "<table>";
  for (int i = 0; i < rows; ++i) {
    html += "<tr><td>row " + std::to_string(i) + "</td><td>lorem ipsum dolor sit amet consectetur</td></tr>";
  }
  html += "</table>";
  return R"({"html":")" + html + R"("})";
}

bool IsPDF(const HttpAnswer& a) { return a.status == 200 && a.body.rfind("%PDF-", 0) == 0; }

std::string Describe(const HttpAnswer& a) {
  return std::to_string(a.status) + " after " + std::to_string(a.seconds) + "s: " +
         (IsPDF(a) ? std::string("a PDF") : a.body.substr(0, 300));
}

// A browser as it was before the fault: enough to tell afterwards whether
// anything of it is left.
struct Victim {
  pid_t pid = 0;
  std::string cmdline;
  std::string profile;
  std::vector<std::pair<pid_t, std::string>> helpers;

  static Victim Of(pid_t browser) {
    Victim v;
    v.pid = browser;
    v.cmdline = Cmdline(browser);
    v.profile = ProfileDirOf(browser);
    for (pid_t h : Descendants(browser)) v.helpers.emplace_back(h, Cmdline(h));
    return v;
  }
  std::vector<pid_t> Left() const {
    std::vector<pid_t> left;
    if (StillThere(pid, cmdline)) left.push_back(pid);
    for (const auto& [h, cmd] : helpers) {
      if (StillThere(h, cmd)) left.push_back(h);
    }
    return left;
  }
};

class BrowserFaults : public ::testing::Test {
 protected:
  void StartServer(int pool_size, int pdf_timeout) {
    pool_size_ = pool_size;
    root_ = tmp_.path() + "/quireprint-browsers";
    // A temporary folder of its own: the browsers' profiles land in it and
    // nothing else shares it.
    ASSERT_TRUE(server_.Start(tmp_ / "srv", {{"BROWSER_POOL_SIZE", std::to_string(pool_size)},
                                             {"PDF_TIMEOUT", std::to_string(pdf_timeout)},
                                             {"TMPDIR", tmp_.path()}}))
        << Log();
    ASSERT_EQ(Browsers().size(), static_cast<size_t>(pool_size));
    // Each browser prints once, so that the descriptor count below is the
    // one of a server that has been working.
    // A first document may run into a short deadline on a busy machine.
    for (int round = 0, printed = 0; printed < pool_size; ++round) {
      ASSERT_LT(round, 3) << Log();
      std::vector<std::future<HttpAnswer>> warm;
      for (int i = printed; i < pool_size; ++i) warm.push_back(PostAsync(kSmallDocument));
      for (auto& w : warm) printed += IsPDF(w.get());
      ASSERT_TRUE(PoolIsWhole());
    }
    baseline_fds_ = OpenDescriptors(server_.pid());
  }

  void TearDown() override {
    // No stopped process may outlive the test: once running again they die
    // with their browser.
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    server_.Stop();
  }

  std::vector<pid_t> Browsers() const { return BrowserPids(server_.pid(), root_); }

  // The server's log without the request lines, which drown the rest.
  std::string Log() const {
    std::istringstream in(server_.Log());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" Request handled ") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  std::future<HttpAnswer> PostAsync(std::string body) {
    uint16_t port = server_.port();
    return std::async(std::launch::async, [port, body = std::move(body)] {
      return HttpCall(port, "POST", "/api/v1/pdf/generate", body, 120);
    });
  }

  int64_t Available() const {
    std::smatch m;
    std::string body = server_.Get("/health").body;
    return std::regex_search(body, m, std::regex(R"("available":([0-9]+))")) ? std::stoll(m[1]) : -1;
  }

  // Full health, as many live browsers as the pool's size, and one profile
  // folder for each of them.
  bool PoolIsWhole(std::chrono::milliseconds limit = 60s) const {
    return Eventually(
        [&] {
          return Available() == pool_size_ && Browsers().size() == static_cast<size_t>(pool_size_) &&
                 CountEntries(root_) == static_cast<size_t>(pool_size_);
        },
        limit);
  }

  // Nothing of the victim is left, and the server holds about as many
  // descriptors as before the fault.
  void ExpectCleanedUp(const Victim& v) {
    EXPECT_TRUE(Eventually([&] { return v.Left().empty(); }, 30s))
        << v.Left().size() << " processes of browser " << v.pid << " are left";
    EXPECT_TRUE(Eventually([&] { return !fs::exists(v.profile); }, 30s)) << v.profile;
    for (pid_t b : Browsers()) EXPECT_NE(b, v.pid);
    // A little slack for a connection the server has not closed yet.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server_.pid()) <= baseline_fds_ + 2; }, 20s))
        << OpenDescriptors(server_.pid()) << " descriptors, " << baseline_fds_ << " before";
  }

  void ExpectLaterDocumentsPrint(int count) {
    for (int i = 0; i < count; ++i) {
      HttpAnswer a = server_.Post("/api/v1/pdf/generate", kSmallDocument);
      EXPECT_TRUE(IsPDF(a)) << "document " << i << " after the fault: " << Describe(a);
    }
  }

  void StopProcesses(pid_t browser) {
    std::vector<pid_t> all = Descendants(browser);
    all.insert(all.begin(), browser);
    for (pid_t p : all) {
      stopped_.insert(p);
      ::kill(p, SIGSTOP);
    }
  }

  TempDir tmp_;
  ServerProcess server_;
  std::string root_;
  int pool_size_ = 0;
  size_t baseline_fds_ = 0;
  std::set<pid_t> stopped_;
};

TEST_F(BrowserFaults, KilledBrowserIsReplacedWhetherIdleOrPrinting) {
  ASSERT_NO_FATAL_FAILURE(StartServer(2, 120));

  // Idle: nobody borrows it, yet the pool notices, reaps it and replaces it.
  Victim idle = Victim::Of(Browsers().front());
  ASSERT_EQ(::kill(idle.pid, SIGKILL), 0);
  EXPECT_TRUE(PoolIsWhole()) << "available " << Available() << ", browsers " << Browsers().size() << "\n"
                             << Log();
  ExpectCleanedUp(idle);
  ExpectLaterDocumentsPrint(2);

  // Printing: four slow documents on two browsers, one browser killed under
  // the two that print.
  const std::string slow = SlowDocument(1500);
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(PostAsync(slow));
  ASSERT_TRUE(Eventually([&] { return Available() == 0; }, 30s));
  std::this_thread::sleep_for(300ms);
  Victim printing = Victim::Of(Browsers().front());
  ASSERT_EQ(::kill(printing.pid, SIGKILL), 0);
  int failed = 0;
  for (auto& f : answers) {
    HttpAnswer a = f.get();
    if (IsPDF(a)) continue;
    ++failed;
    EXPECT_EQ(a.status, 500) << Describe(a);
    EXPECT_TRUE(std::regex_search(
        a.body, std::regex(R"(^\{"error":"Internal Server Error","message":"PDF generation failed: [a-z ]+: browser connection closed)")))
        << Describe(a);
  }
  EXPECT_GE(failed, 1) << "the document on the killed browser fails";
  EXPECT_LE(failed, 2);
  EXPECT_TRUE(PoolIsWhole()) << Log();
  ExpectCleanedUp(printing);
  ExpectLaterDocumentsPrint(3);
}

TEST_F(BrowserFaults, KilledRendererCostsAtMostItsDocument) {
  ASSERT_NO_FATAL_FAILURE(StartServer(1, 30));
  pid_t browser = Browsers().front();
  auto renderers = [&] {
    std::vector<pid_t> out;
    for (pid_t p : Descendants(browser)) {
      if (Cmdline(p).find("--type=renderer") != std::string::npos) out.push_back(p);
    }
    return out;
  };

  // While printing.
  auto answer = PostAsync(SlowDocument(1500));
  ASSERT_TRUE(Eventually([&] { return Available() == 0; }, 30s));
  std::this_thread::sleep_for(300ms);
  for (pid_t r : renderers()) ::kill(r, SIGKILL);
  HttpAnswer a = answer.get();
  EXPECT_LT(a.seconds, 35) << "no wait past the deadline";
  if (!IsPDF(a)) {
    EXPECT_EQ(a.status, 500) << Describe(a);
    EXPECT_NE(a.body.find(R"("message":"PDF generation failed: )"), std::string::npos) << Describe(a);
  }
  ExpectLaterDocumentsPrint(3);

  // While idle: the page opened ahead for the next document goes down with
  // its renderer; the next document must not pay for that.
  ASSERT_TRUE(PoolIsWhole());
  ASSERT_TRUE(Eventually([&] { return !renderers().empty(); }, 20s));
  std::this_thread::sleep_for(1s);  // the page opened ahead is ready by now
  for (pid_t r : renderers()) ::kill(r, SIGKILL);
  ExpectLaterDocumentsPrint(2);
  EXPECT_EQ(Browsers(), std::vector<pid_t>{browser}) << "a renderer's death leaves the browser in service";
}

TEST_F(BrowserFaults, StuckBrowserEndsItsDocumentAtTheDeadlineAndIsReplaced) {
  constexpr int kTimeout = 10;
  ASSERT_NO_FATAL_FAILURE(StartServer(2, kTimeout));
  Victim stuck = Victim::Of(Browsers().front());
  StopProcesses(stuck.pid);

  // Three documents at once: two borrow a browser each, so one of them is
  // on the stuck browser.
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(PostAsync(kSmallDocument));
  int timed_out = 0;
  for (auto& f : answers) {
    HttpAnswer a = f.get();
    if (IsPDF(a)) continue;
    ++timed_out;
    EXPECT_EQ(a.status, 500) << Describe(a);
    EXPECT_TRUE(std::regex_search(
        a.body, std::regex(R"(^\{"error":"Internal Server Error","message":"PDF generation failed: [a-z ]+: context deadline exceeded"\}\n$)")))
        << Describe(a);
    EXPECT_LT(a.seconds, kTimeout + 4) << "the answer comes at the deadline, not after the clean-up";
  }
  // The others print on the healthy browser, unless a very busy machine
  // holds them past the deadline too.
  EXPECT_GE(timed_out, 1) << "the document on the stuck browser";

  // The stuck browser is found out and replaced; it is never lent again.
  EXPECT_TRUE(PoolIsWhole()) << Log();
  ExpectCleanedUp(stuck);
  ExpectLaterDocumentsPrint(4);
}

}  // namespace
}  // namespace qp::testing
