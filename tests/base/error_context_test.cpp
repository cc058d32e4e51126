/*
 * Tests the error and cancellation primitives. Errors match through Wrap chains by identity, and
 * Context trees pass cancellation and deadlines from parent to child. It also covers Context value
 * lookup by key identity, cancel subscriptions that last only as long as their handle, and the
 * value and error sides of Result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qp {
namespace {

TEST(Error, WrapKeepsIdentityThroughAnyDepth) {
  // Wrapping gives the error new text but keeps ErrInvalidRequest as an identity that Is still
  // finds after two more Wrap layers.
  Error inner = Error::Wrapping(ErrInvalidRequest().text() + ": invalid page size \"x\"", ErrInvalidRequest());
  Error outer = Wrap("outer", Wrap("middle", inner));
  EXPECT_EQ(outer.text(), "outer: middle: invalid request: invalid page size \"x\"");
  EXPECT_TRUE(Is(outer, ErrInvalidRequest()));
  EXPECT_TRUE(Is(outer, inner));
  // Is compares identity, not text, so a fresh Error with the same message does not match.
  EXPECT_FALSE(Is(Error("invalid request"), ErrInvalidRequest())) << "same text is not the same error";
  // Matching only looks inward along the wrap chain, so the inner error does not contain the outer
  // one.
  EXPECT_FALSE(Is(inner, outer));
}

TEST(Context, DeadlineAndCancellationPropagateToChildren) {
  Context bg;
  EXPECT_FALSE(bg.Err().has_value());
  bg.Cancel();  // no effect on the background context
  EXPECT_FALSE(bg.Done());

  Context parent = bg.WithCancel();
  Context child = parent.WithTimeout(std::chrono::hours(1));
  int fired = 0;
  // The handle in sub has to stay alive until Cancel for the callback to run; the subscription
  // test below shows it ends with the handle.
  auto sub = child.OnCancel([&] { ++fired; });
  parent.Cancel();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(fired, 1);
  // A second Cancel does not run the callbacks again.
  parent.Cancel();
  EXPECT_EQ(fired, 1);

  // A negative timeout puts the deadline in the past, so Err is set at once with no waiting.
  Context expired = bg.WithTimeout(std::chrono::milliseconds(-1));
  ASSERT_TRUE(expired.Err().has_value());
  EXPECT_EQ(expired.Err()->text(), "context deadline exceeded");
  // A child never outlives its parent's deadline.
  EXPECT_EQ(*expired.WithTimeout(std::chrono::hours(1)).Deadline(), *expired.Deadline());
}

TEST(Context, ValuesAreFoundByKeyIdentityOnly) {
  static const ContextKey other{"source"};
  // The value is still found through the derived WithCancel context. The key other has the same
  // text but is a different key object, so looking it up finds nothing.
  Context c = Context().WithValue(SourceContextKey, std::string("CLI")).WithCancel();
  ASSERT_NE(c.Value(SourceContextKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(SourceContextKey)), "CLI");
  EXPECT_EQ(c.Value(other), nullptr);
}

TEST(Context, SubscriptionEndsWithItsHandle) {
  Context c = Context().WithCancel();
  int fired = 0;
  { auto sub = c.OnCancel([&] { ++fired; }); }
  c.Cancel();
  EXPECT_EQ(fired, 0);
  auto late = c.OnCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

Result<std::string> TextOrError(bool ok) {
  if (!ok) return Error("bad");
  std::string text = "value";
  // Returning a std::string must build the value side of Result<std::string> rather than an Error
  // from the text.
  return text;  // a text is the value, not an error
}

TEST(Result, TextConvertsToTheValueSide) {
  ASSERT_TRUE(TextOrError(true));
  EXPECT_EQ(*TextOrError(true), "value");
  ASSERT_FALSE(TextOrError(false));
  EXPECT_EQ(TextOrError(false).error().text(), "bad");
  // A default-constructed Result<void> counts as success.
  Result<void> done;
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qp
