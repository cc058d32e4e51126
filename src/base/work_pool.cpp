#include "base/work_pool.hpp"

#include <algorithm>
#include <thread>

namespace qp {

unsigned WorkPoolThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

boost::asio::thread_pool& WorkPool() {
  // Never destroyed: work may still be queued while the process exits.
  static auto* pool = new boost::asio::thread_pool(WorkPoolThreads());
  return *pool;
}

}  // namespace qp
