// The one-shot waiter under the runtime: first completion wins, a value
// refused by a waiter that gave up stays with its sender, and a wait ends
// with its context's error.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/waiter.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;

// A OneShot accepts one completion, whether it comes from Set or Fail; every later one returns
// false.
TEST(OneShot, FirstCompletionWinsAndLaterOnesAreRefused) {
  Runtime rt(2);
  auto w = std::make_shared<OneShot<std::string>>(rt.Executor());
  // Long enough to need heap storage, so a move that took place would normally leave the source
  // empty.
  std::string v = "a value long enough to live on the heap, not inline";
  EXPECT_TRUE(w->Set(std::move(v)));
  std::string late = "late";
  EXPECT_FALSE(w->Set(std::move(late)));
  // A refused Set must not move from its argument; this line checks that.
  EXPECT_EQ(late, "late") << "a refused value is left to its sender";
  EXPECT_FALSE(w->Fail(Error("too late")));
  // An empty context puts no bound on the wait.
  auto r = rt.Run(w->Get({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a value long enough to live on the heap, not inline");
}

TEST(OneShot, ValueFromAnotherThreadWakesTheWaiter) {
  Runtime rt(2);
  auto w = std::make_shared<OneShot<int>>(rt.Executor());
  // The value comes from a thread outside the runtime after 50 ms, by which time Get is normally
  // already suspended.
  std::thread t([w] {
    std::this_thread::sleep_for(50ms);
    w->Set(7);
  });
  auto r = rt.Run(w->Get(Context().WithTimeout(10s)));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(OneShot, ContextEndsTheWaitAndTheValueIsThenRefused) {
  Runtime rt(2);
  struct Case {
    const char* name;
    std::function<Context()> make;
    const Error& want;
  };
  // Made outside the table, so the detached thread and the returned context share one cancel
  // state.
  Context canceled = Context().WithCancel();
  const Case cases[] = {
      {"deadline", [] { return Context().WithTimeout(50ms); }, ErrDeadlineExceeded()},
      {"cancel", [&] {
         std::thread([canceled] {
           std::this_thread::sleep_for(50ms);
           canceled.Cancel();
         }).detach();
         return canceled;
       }, ErrCanceled()},
      {"already ended", [] {
         Context c = Context().WithCancel();
         c.Cancel();
         return c;
       }, ErrCanceled()},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<OneShot<int>>(rt.Executor());
    auto start = std::chrono::steady_clock::now();
    auto r = rt.Run(w->Get(c.make()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().text();
    // Five seconds is far beyond the 50 ms endings, so passing shows that the context ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    // Once its Get has ended, the waiter refuses a value and the sender keeps it.
    EXPECT_FALSE(w->Set(1)) << c.name << ": the waiter is gone, the sender keeps its value";
  }
}

TEST(Runtime, RunRefusesToBlockItsOwnThreads) {
  Runtime rt(2);
  EXPECT_GE(rt.Threads(), 2u);
  auto inner = [&rt]() -> boost::asio::awaitable<bool> {
    try {
      // A nested Run on one of the runtime's own threads throws std::logic_error instead of
      // blocking that thread.
      rt.Run([]() -> boost::asio::awaitable<int> { co_return 1; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(rt.Run(inner()));
  // An exception thrown inside the coroutine comes out of Run to its caller.
  EXPECT_THROW(rt.Run([]() -> boost::asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace qp
