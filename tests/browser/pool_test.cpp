// The browser pool with real browsers: lending in order, waiting with a
// context, closing, a full queue, a dead browser replaced, and a suspect
// browser probed before it is lent again.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "browser_env.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
using pdf::BrowserPool;
using pdf::BrowserPtr;

// Log lines of one test, at every level.
class LogCapture {
 public:
  // Turns colour off so lines carry the plain "WRN ..." and "DBG ..." text the tests search for.
  // The sink takes a mutex because the pool logs from its own threads while the test reads.
  LogCapture() {
    log::SetLevel(log::Level::Debug);
    log::SetColor(false);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Restores the Info level rather than whatever level was set before the capture began.
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
  }
  // Counts matching lines, not occurrences: a line that holds the text twice adds one.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A browser counts as gone only when its process is down, its profile directory is deleted, and no
// process still mentions that directory.
bool Gone(const BrowserPtr& b) {
  return !b->Alive() && !std::filesystem::exists(b->ProfileDir()) && ProcessesMentioning(b->ProfileDir()).empty();
}

std::map<std::string, pdf::HealthValue> H(int64_t size, int64_t available, bool closed) {
  return {{"size", size}, {"available", available}, {"closed", closed}};
}

class PoolTest : public ::testing::Test {
 protected:
  // Keeps the pool in pool_, so that Get works on it and TearDown closes it. On failure pool_ is
  // null and the returned null fails the caller's ASSERT_TRUE.
  std::shared_ptr<BrowserPool> NewPool(int64_t size, pdf::PoolOptions options = {}) {
    auto p = TestRuntime().Run(pdf::NewBrowserPool(TestRuntime(), size, kChromium, options));
    EXPECT_TRUE(p) << p.error().text();
    pool_ = p ? *p : nullptr;
    return pool_;
  }
  Result<BrowserPtr> Get(Context ctx = {}) { return TestRuntime().Run(pool_->Get(std::move(ctx))); }
  // Runs the borrow on its own thread so the test can act, for example by calling Put, while the
  // borrower waits. It captures this, so pool_ must stay set until the future is read.
  std::future<Result<BrowserPtr>> GetAsync(Context ctx) {
    return std::async(std::launch::async, [this, ctx] { return Get(ctx); });
  }
  void TearDown() override {
    if (pool_) TestRuntime().Run(pool_->Close());
  }
  std::shared_ptr<BrowserPool> pool_;
};

TEST_F(PoolTest, FourthBorrowerOfThreeWaitsForAReturnOrItsDeadline) {
  ASSERT_TRUE(NewPool(3));
  EXPECT_EQ(pool_->Health(), H(3, 3, false));

  std::vector<BrowserPtr> lent;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto b = Get(Context().WithTimeout(10s));
    ASSERT_TRUE(b) << b.error().text();
    // A lent browser that comes back only near the 10 s deadline would still succeed, so the time
    // taken is what shows it was lent at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "idle browsers are lent at once, not after the 10 s deadline";
    lent.push_back(*b);
  }
  EXPECT_NE(lent[0], lent[1]);
  EXPECT_NE(lent[1], lent[2]);
  EXPECT_EQ(pool_->Health(), H(3, 0, false));

  // All three browsers are out, so this borrow can only end by its 300 ms deadline.
  auto late = Get(Context().WithTimeout(300ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "context deadline exceeded") << "the context's own error, unwrapped";

  // Two waiting borrowers are served in the order they began to wait.
  auto first = GetAsync(Context().WithTimeout(20s));
  // The second borrower starts only after the first is counted as waiting, which fixes the order
  // in which they queue.
  ASSERT_TRUE(Eventually([&] { return pool_->Waiting() == 1; }, 15s));
  auto second = GetAsync(Context().WithTimeout(20s));
  ASSERT_TRUE(Eventually([&] { return pool_->Waiting() == 2; }, 15s));
  // Goes to the first waiter, not the second, so the check below shows the waiters are served in
  // the order they began to wait.
  pool_->Put(lent[1]);
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, lent[1]);
  pool_->Put(lent[2]);
  auto got2 = second.get();
  ASSERT_TRUE(got2) << got2.error().text();
  EXPECT_EQ(*got2, lent[2]);

  for (auto& b : {lent[0], *got, *got2}) pool_->Put(b);
  EXPECT_EQ(pool_->Health(), H(3, 3, false));
}

// A burst of borrowers against a full pool: exactly as many as the limit
// wait, every other one is refused at once, and the waiting ones are served.
TEST_F(PoolTest, QueueLimitRefusesBeyondItAndServesTheQueued) {
  // One browser and room for two waiters. Of the six borrowers in the burst, two can queue and
  // four must be refused at once.
  pdf::PoolOptions two_may_wait;
  two_may_wait.queue_limit = 2;
  ASSERT_TRUE(NewPool(1, two_may_wait));
  std::vector<std::chrono::nanoseconds> waits;
  std::mutex waits_mu;
  // Records how long each successful borrow waited. Refused borrows add nothing, so three entries
  // are expected.
  pool_->OnBorrowed([&](std::chrono::nanoseconds w) {
    std::lock_guard lock(waits_mu);
    waits.push_back(w);
  });
  auto lent = Get();
  ASSERT_TRUE(lent) << lent.error().text();
  EXPECT_EQ(pool_->Alive(), 1);

  std::vector<std::future<Result<BrowserPtr>>> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(GetAsync(Context().WithTimeout(30s)));
  auto ready = [&] {
    int n = 0;
    for (auto& f : burst) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  // The four ready futures are the refused ones; a lent browser would make a ready future succeed,
  // and the check below fails on that.
  ASSERT_TRUE(Eventually([&] { return ready() == 4 && pool_->Waiting() == 2; }, 20s));
  int refused = 0;
  for (auto& f : burst) {
    if (f.wait_for(0s) != std::future_status::ready) continue;
    auto r = f.get();
    ASSERT_FALSE(r) << "a browser was lent while the only one is out";
    EXPECT_TRUE(Is(r.error(), pdf::ErrQueueFull()));
    EXPECT_EQ(r.error().text(), "too many documents waiting for a browser");
    ++refused;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(pool_->Waiting(), 2);

  pool_->Put(*lent);
  // Taken as they are served: the futures' order is not the queue's, and a
  // waiter that is not served yet waits for the browser another one holds.
  // Each ends by its deadline at the latest.
  int served = 0;
  for (int pending = 2; pending > 0;) {
    for (auto& f : burst) {
      // !valid() skips futures already read, since get() leaves a future invalid. The 10 ms wait
      // turns this loop into a poll.
      if (!f.valid() || f.wait_for(10ms) != std::future_status::ready) continue;
      auto r = f.get();
      --pending;
      ASSERT_TRUE(r) << r.error().text();
      ++served;
      // Returning each browser at once lets the other queued waiter be served.
      pool_->Put(*r);
    }
  }
  EXPECT_EQ(served, 2);
  std::lock_guard lock(waits_mu);
  ASSERT_EQ(waits.size(), 3u);  // the first borrow and the two queued ones
  // The first borrow found an idle browser and did not wait; the first queued borrow waited for
  // the Put.
  EXPECT_EQ(waits[0], std::chrono::nanoseconds::zero());
  EXPECT_GT(waits[1], std::chrono::nanoseconds::zero());
}

// Stopping at once: lent browsers go too, not only idle ones.
TEST_F(PoolTest, AbortKillsLentAndIdleBrowsers) {
  ASSERT_TRUE(NewPool(2));
  auto lent = Get();
  ASSERT_TRUE(lent) << lent.error().text();
  EXPECT_EQ(pool_->Alive(), 2);
  std::vector<BrowserPtr> all = {*lent};
  {
    auto idle = Get();
    ASSERT_TRUE(idle);
    all.push_back(*idle);
    pool_->Put(*idle);
  }
  // Abort stops lent browsers as well: the one still held by the test is checked along with the
  // idle one.
  TestRuntime().Run(pool_->Abort());
  for (const auto& b : all) EXPECT_TRUE(Eventually([&] { return Gone(b); }, 10s)) << b->ProfileDir();
  EXPECT_EQ(pool_->Alive(), 0);
  EXPECT_FALSE(Get());
}

TEST_F(PoolTest, ClosedPoolRefusesEveryoneAndClosesWhatComesBack) {
  ASSERT_TRUE(NewPool(1));
  auto lent = Get();
  ASSERT_TRUE(lent);
  auto waiting = GetAsync(Context().WithTimeout(30s));
  // No Waiting() check is made here; the sleep only gives the borrower time to start waiting
  // before Close.
  std::this_thread::sleep_for(200ms);

  // Both calls return nullopt, so closing twice is not an error.
  EXPECT_EQ(TestRuntime().Run(pool_->Close()), std::nullopt);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "browser pool is closed");

  // This context is already cancelled, yet the error is still the closed one.
  Context ended = Context().WithCancel();
  ended.Cancel();
  auto after = Get(ended);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "browser pool is closed") << "closed is checked before the context";
  EXPECT_EQ(TestRuntime().Run(pool_->Close()), std::nullopt);
  // After closing, the pool still reports size 1 with nothing available and closed set.
  EXPECT_EQ(pool_->Health(), H(1, 0, true));

  pool_->Put(*lent);
  EXPECT_TRUE(Eventually([&] { return Gone(*lent); }, 15s)) << "a browser returned to a closed pool is closed";
}

TEST_F(PoolTest, PutIntoAFullQueueClosesThatBrowserWithOneWarning) {
  ASSERT_TRUE(NewPool(1));
  BrowserPtr extra = LaunchChromium();
  ASSERT_TRUE(extra);
  // The capture starts after the pool and the extra browser are launched, so only the warning from
  // Put can be counted.
  LogCapture logs;
  pool_->Put(extra);
  EXPECT_TRUE(Eventually([&] { return Gone(extra); }, 15s));
  EXPECT_EQ(logs.Count("WRN Browser pool full, closing extra browser instance"), 1) << logs.All();
  EXPECT_EQ(pool_->Health(), H(1, 1, false));
  auto b = Get();
  ASSERT_TRUE(b);
  EXPECT_NE(*b, extra);
  EXPECT_TRUE((*b)->Alive());
  pool_->Put(*b);
}

TEST_F(PoolTest, DeadBrowserIsReplacedNotLentAgain) {
  ASSERT_TRUE(NewPool(1));
  LogCapture logs;

  // Dies while lent, then comes back.
  auto b = Get();
  ASSERT_TRUE(b);
  BrowserPtr dead = *b;
  ::kill(dead->Pid(), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !dead->Alive(); }, 15s));
  pool_->Put(dead);
  // The dead browser is not put back as available: size stays 1 with 0 available until the
  // replacement is ready.
  EXPECT_EQ(pool_->Health(), H(1, 0, false)) << "a dead browser does not count as available";
  // The 30 s deadline gives the pool time to launch the replacement before this borrower gives up.
  auto fresh = Get(Context().WithTimeout(30s));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, dead);
  EXPECT_NE((*fresh)->Pid(), dead->Pid());
  EXPECT_TRUE((*fresh)->Alive());
  EXPECT_TRUE(Eventually([&] { return Gone(dead); }, 15s));
  // Opening a page proves that the replacement really works, not just that its process is up.
  auto page = TestRuntime().Run((*fresh)->NewPage(Context().WithTimeout(20s)));
  EXPECT_TRUE(page) << page.error().text();
  TestRuntime().Run(page->Close());
  pool_->Put(*fresh);

  // Dies while idle: noticed without any borrower, reaped and replaced.
  BrowserPtr idle = *fresh;
  ::kill(idle->Pid(), SIGKILL);
  // No one borrows here, so the pool must notice the idle death by itself, reap that browser and
  // restore an available one within 30 s.
  EXPECT_TRUE(Eventually([&] { return Gone(idle) && pool_->Health() == H(1, 1, false); }, 30s));
  auto again = Get(Context().WithTimeout(30s));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(*again, idle);
  EXPECT_TRUE((*again)->Alive());
  pool_->Put(*again);
  // Two deaths, one warning each: one for the browser that died while lent and one for the browser
  // that died while idle.
  EXPECT_EQ(logs.Count("WRN Browser is no longer running, launching a replacement"), 2) << logs.All();
}

TEST_F(PoolTest, SuspectBrowserIsLentAgainOnlyWhenItAnswers) {
  ASSERT_TRUE(NewPool(1));
  LogCapture logs;

  auto b = Get();
  ASSERT_TRUE(b);
  BrowserPtr healthy = *b;
  // Even a healthy browser goes back through the probe; because it answers, the same browser is
  // lent again.
  pool_->PutSuspect(healthy);
  auto same = Get(Context().WithTimeout(30s));
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, healthy) << "a browser that answers the probe goes back";

  // Stopped with its helpers (they share its process group): it answers
  // nothing, so it is killed and replaced instead of being lent again.
  BrowserPtr stuck = *same;
  // A negative pid sends the signal to the whole process group, so the helpers stop as well and
  // the probe gets no answer.
  ASSERT_EQ(::kill(-stuck->Pid(), SIGSTOP), 0);
  pool_->PutSuspect(stuck);
  // The 60 s deadline covers the probe timing out, the kill and the launch of a replacement.
  auto fresh = Get(Context().WithTimeout(60s));
  ::kill(-stuck->Pid(), SIGCONT);  // harmless once it is gone
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, stuck);
  EXPECT_TRUE((*fresh)->Alive());
  EXPECT_TRUE(Eventually([&] { return Gone(stuck); }, 15s));
  // Exactly one warning of this kind is expected; the healthy browser probed earlier logged none.
  EXPECT_EQ(logs.Count("WRN Browser stopped answering, launching a replacement"), 1) << logs.All();
  pool_->Put(*fresh);
}

TEST(NewBrowserPool, SizesAndLaunchFailures) {
  Runtime& rt = TestRuntime();
  auto negative = rt.Run(pdf::NewBrowserPool(rt, -1, kChromium));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "browser pool size must not be negative, got -1");
  // A PoolOptions whose first field is 0 is refused with the max-uses message, before any browser
  // is launched.
  auto unusable = rt.Run(pdf::NewBrowserPool(rt, 1, kChromium, pdf::PoolOptions{0}));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().text(), "browser page max uses must be at least 1, got 0");

  // The launch error is wrapped, and the system's message ends the text.
  auto missing = rt.Run(pdf::NewBrowserPool(rt, 2, "/nonexistent/chromium"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to create browser instance: failed to start browser /nonexistent/chromium: "
            "No such file or directory");

  // Size 0 holds no browser: a borrower waits until its context ends.
  LogCapture logs;
  // An empty path makes the pool choose an installed browser. It logs that path once at debug
  // level, even though size 0 launches nothing.
  auto empty = rt.Run(pdf::NewBrowserPool(rt, 0, ""));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE((*empty)->ChromiumPath().empty());
  EXPECT_EQ(logs.Count("DBG Using installed browser path=" + (*empty)->ChromiumPath()), 1) << logs.All();
  EXPECT_EQ((*empty)->Health(), H(0, 0, false));
  // With no browser to lend, the borrow ends only by its deadline, and that error is returned.
  auto r = rt.Run((*empty)->Get(Context().WithTimeout(200ms)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  rt.Run((*empty)->Close());
}

}  // namespace
}  // namespace qp::testing
