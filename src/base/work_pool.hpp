// The work pool: a few threads, shared by the whole process, for CPU work
// whose cost grows with what a caller asks for (large barcode pictures, the
// inline codes of a document). Running it here rather than on the threads
// that serve requests keeps /health and cheap requests answering while it
// runs; the pool's size bounds how much of the machine such work can take.
// Work queues in order when every thread is busy.
//
//   Result<std::string> svg = co_await RunOnWorkPool([&] { return Draw(); });
//
// The awaiting coroutine resumes on its own executor. An exception thrown
// by the work reaches the awaiting coroutine.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qp {

// Half the hardware threads, at least one: the other half stays with the
// request threads.
unsigned WorkPoolThreads();

boost::asio::thread_pool& WorkPool();

// Runs `work` on the work pool and returns its value. `work` may refer to
// the caller's locals: the caller is suspended until it has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOnWorkPool(F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      WorkPool(), [&work]() -> boost::asio::awaitable<R> { co_return work(); }, boost::asio::use_awaitable);
}

}  // namespace qp
