#include "base/memory.hpp"

#include <malloc.h>

namespace qp {

void KeepDocumentBuffersWarm() {
  // Setting either value also turns off the allocator's own adjustment of
  // both, which would otherwise follow the largest block freed so far.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace qp
