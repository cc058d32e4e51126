/*
 * Runs one io_context on a fixed set of threads, each of which records its runtime in a
 * thread-local before running, so InRuntimeThread can recognise them. Spawn queues detached
 * coroutines and logs what escapes them; destruction drops the work guard, stops the context and
 * joins every thread.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"

namespace qp {

namespace asio = boost::asio;

namespace {
// Which runtime, if any, the current thread runs for.
thread_local const void* t_runtime = nullptr;
}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  // Keeps run() from returning while nothing is queued; without it the threads would exit before
  // the first Spawn.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  // hardware_concurrency may report 0, so the max still yields two threads.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] {
      t_runtime = impl_.get();
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() {
  impl_->guard.reset();
  // stop() makes run() return without running handlers still queued, so the joins below end
  // promptly.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

asio::any_io_executor Runtime::Executor() const { return impl_->io.get_executor(); }

unsigned Runtime::Threads() const { return static_cast<unsigned>(impl_->threads.size()); }

bool Runtime::InRuntimeThread() const { return t_runtime == impl_.get(); }

void Runtime::CheckNotInRuntime() const {
  if (InRuntimeThread()) {
    throw std::logic_error("Runtime::Run called from a runtime thread; co_await the operation instead");
  }
}

void Runtime::Spawn(asio::awaitable<void> op) const {
  asio::co_spawn(impl_->io, std::move(op), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Error().Str("exception", ex.what()).Msg("Background task failed");
    } catch (...) {
      log::Error().Msg("Background task failed");
    }
  });
}

}  // namespace qp
