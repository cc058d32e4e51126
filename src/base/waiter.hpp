// A one-shot meeting point between one waiting coroutine and any number of
// completers on any thread. The first completion wins, later ones are
// refused (Complete returns false), so a value handed over with Set is never
// lost: either the waiter gets it, or the caller learns that it did not and
// keeps the value.
//
// Wait races the completion against the caller's Context: its deadline arms
// a timer, its cancellation is observed through Context::OnCancel, and the
// context's error then completes the waiter like any other completer would.
// The waiting coroutine is resumed through its own executor, never inline on
// the completer's thread.
//
//   auto w = std::make_shared<OneShot<int>>(executor);
//   other_thread: w->Set(42);
//   coroutine:    Result<int> r = co_await w->Get(ctx);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qp {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // `executor` runs the deadline timer.
  explicit Waiter(boost::asio::any_io_executor executor);
  virtual ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes the waiter, successfully when `err` is empty. `fill` runs under
  // the waiter's lock only when this call wins. Safe from any thread.
  bool Complete(std::optional<Error> err, const std::function<void()>& fill = {});

  // Waits until completed or until `ctx` ends, whichever comes first, and
  // returns the completion's error (none on success). One waiter, one wait.
  boost::asio::awaitable<std::optional<Error>> Wait(Context ctx);

  bool Done() const;

 protected:
  mutable std::mutex mu_;

 private:
  struct Arm;
  struct State;
  std::unique_ptr<State> st_;
  bool done_ = false;
  std::optional<Error> err_;
};

// A Waiter that carries a value.
template <class T>
class OneShot : public Waiter {
 public:
  using Waiter::Waiter;

  // Hands `v` to the waiter; false (and `v` untouched) when already completed.
  bool Set(T&& v) {
    return Complete(std::nullopt, [&] { value_.emplace(std::move(v)); });
  }
  bool Fail(Error e) { return Complete(std::move(e)); }

  boost::asio::awaitable<Result<T>> Get(Context ctx) {
    std::optional<Error> err = co_await Wait(std::move(ctx));
    if (err) co_return *err;
    std::lock_guard lock(mu_);
    co_return Result<T>(boost::system::in_place_value, std::move(*value_));
  }

 private:
  std::optional<T> value_;
};

}  // namespace qp
