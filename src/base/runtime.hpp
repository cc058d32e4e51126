// The runtime: one io_context run by a small fixed set of threads (the
// hardware concurrency, at least two). Both front ends create one at start-up
// and destroy it last: every browser, page, pool and coroutine of the library
// runs on its executor and must be gone (or finished) before it is destroyed.
//
// Everything that waits is a coroutine (asio::awaitable) on this executor.
// Synchronous code (tests, the command-line program) enters it with Run:
//
//   qp::Runtime rt;
//   auto pool = rt.Run(qp::pdf::NewBrowserPool(rt, 1, ""));
//
// Run blocks the calling thread until the coroutine finishes and hands back
// its result (or rethrows its exception). It must not be called from one of
// the runtime's own threads, which it would block; it throws instead.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qp {

class Runtime {
 public:
  // threads == 0 picks the hardware concurrency (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops the io_context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor Executor() const;
  unsigned Threads() const;

  // True on one of this runtime's threads.
  bool InRuntimeThread() const;

  // Starts `op` detached. An exception escaping it is logged at error level
  // and otherwise ignored: detached work has nobody to report to.
  void Spawn(boost::asio::awaitable<void> op) const;

  // Runs `op` to its end on the runtime and returns its result.
  template <class T>
  T Run(boost::asio::awaitable<T> op) const;

 private:
  void CheckNotInRuntime() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace runtime_detail {
template <class T>
boost::asio::awaitable<void> Deliver(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      p->set_value();
    } else {
      p->set_value(co_await std::move(op));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}
}  // namespace runtime_detail

template <class T>
T Runtime::Run(boost::asio::awaitable<T> op) const {
  CheckNotInRuntime();
  auto p = std::make_shared<std::promise<T>>();
  std::future<T> f = p->get_future();
  Spawn(runtime_detail::Deliver<T>(std::move(op), p));
  return f.get();
}

}  // namespace qp
