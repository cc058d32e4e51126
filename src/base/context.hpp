// Context: what travels down every call that waits. It carries a deadline,
// a cancellation signal (the client went away, the caller gave up) and a few
// values such as the source label of a generation.
//
// Contexts form a tree: a child is done when its parent is, and its deadline
// is never later than its parent's. Copies share state; a Context is cheap to
// pass by value and safe to use from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp {

using Clock = std::chrono::steady_clock;

// A key for context values. Keys compare by identity, so a value stored under
// the library's key cannot be reached with a plain text that happens to match.
struct ContextKey {
  std::string_view name;
};

// The key under which a caller hands a source label ("CLI", a client address)
// to the generation's completion log.
extern const ContextKey SourceContextKey;

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithValue(const ContextKey& key, std::any value) const;

  // Cancels this context and every context derived from it. Has no effect on
  // the background context or on one that is already done.
  void Cancel() const;

  std::optional<Clock::time_point> Deadline() const;
  // ErrCanceled/ErrDeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The value stored under `key` here or in an ancestor, or null.
  const std::any* Value(const ContextKey& key) const;

  // Runs `fn` once when this context is cancelled (not when its deadline
  // passes: waiters arm their own timer for that). Runs at once, on this
  // thread, when it is already cancelled. The subscription ends when the
  // returned handle is destroyed.
  class Subscription;
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

 private:
  friend class Context;
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace qp
