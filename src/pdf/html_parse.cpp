#include "pdf/html_parse.hpp"

#include <gumbo.h>
#include <time.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace qp::pdf {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBaseMemory = 64 * kMiB;
constexpr std::size_t kMemoryPerInputByte = 64;
constexpr std::chrono::seconds kBaseCPUTime{1};
constexpr std::chrono::seconds kCPUTimePerMiB{1};
// Reading the thread's clock is a system call; the parser allocates at least
// once per tag, so every few dozen allocations is often enough to stop a
// runaway parse within milliseconds.
constexpr unsigned kClockCheckInterval = 32;
// Gumbo records every parse error with a copy of its context; caller markup
// is full of harmless errors and nobody reads them.
constexpr int kMaxRecordedErrors = 16;

enum AbortReason : int { kNoAbort = 0, kMemoryLimit, kTimeLimit, kOutOfMemory };

std::chrono::nanoseconds ThreadCPUTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// Every block the parser allocates is linked into one list, so that the tree
// can be dropped without walking it (gumbo's own release recurses once per
// nesting level) and so that an aborted parse leaks nothing.
struct HTMLTree::Arena {
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
  };

  Block head{&head, &head, 0};
  std::size_t live = 0;
  std::size_t max_live = 0;
  std::chrono::nanoseconds cpu_deadline{};
  unsigned calls = 0;
  int abort_reason = kNoAbort;
  std::jmp_buf* abort_to = nullptr;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { FreeAll(); }

  void FreeAll() {
    Block* b = head.next;
    while (b != &head) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
    head.prev = head.next = &head;
    live = 0;
  }

  // Leaves the parse for the setjmp in RunParser. Only C frames of the parser
  // and this trivial callback lie in between, so nothing is skipped that
  // would need a destructor; the arena frees what the parser held.
  [[noreturn]] void Abort(int reason) {
    abort_reason = reason;
    std::longjmp(*abort_to, 1);
  }

  static void* Allocate(void* userdata, std::size_t size) {
    auto* arena = static_cast<Arena*>(userdata);
    if (size > arena->max_live - arena->live) arena->Abort(kMemoryLimit);
    if (++arena->calls % kClockCheckInterval == 0 && ThreadCPUTime() > arena->cpu_deadline) {
      arena->Abort(kTimeLimit);
    }
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (b == nullptr) arena->Abort(kOutOfMemory);
    b->size = size;
    b->next = &arena->head;
    b->prev = arena->head.prev;
    arena->head.prev->next = b;
    arena->head.prev = b;
    arena->live += size;
    return b + 1;
  }

  static void Deallocate(void* userdata, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<Arena*>(userdata);
    Block* b = static_cast<Block*>(ptr) - 1;
    b->prev->next = b->next;
    b->next->prev = b->prev;
    arena->live -= b->size;
    std::free(b);
  }
};

namespace {

// Kept free of objects with destructors: Arena::Abort jumps back here.
GumboOutput* RunParser(HTMLTree::Arena* arena, const GumboOptions* options, const char* data,
                       std::size_t size) {
  std::jmp_buf env;
  arena->abort_to = &env;
  if (setjmp(env) != 0) return nullptr;
  return gumbo_parse_with_options(options, data, size);
}

}  // namespace

ParseLimits DefaultParseLimits(std::size_t input_size) {
  ParseLimits limits{};
  limits.max_memory_bytes =
      input_size > (std::numeric_limits<std::size_t>::max() - kBaseMemory) / kMemoryPerInputByte
          ? std::numeric_limits<std::size_t>::max()
          : kBaseMemory + input_size * kMemoryPerInputByte;
  limits.max_cpu_time = kBaseCPUTime + kCPUTimePerMiB * static_cast<std::int64_t>(input_size / kMiB);
  return limits;
}

HTMLTree::~HTMLTree() = default;

Result<std::unique_ptr<HTMLTree>> ParseHTML(std::string_view markup, bool document,
                                            const ParseLimits& limits) {
  // Gumbo keeps source positions in unsigned int.
  if (markup.size() >= std::numeric_limits<unsigned int>::max()) {
    return Error("html input too large");
  }
  std::unique_ptr<HTMLTree> tree(new HTMLTree());
  tree->input_.assign(markup);
  tree->document_ = document;
  tree->arena_ = std::make_unique<HTMLTree::Arena>();
  HTMLTree::Arena& arena = *tree->arena_;
  arena.max_live = limits.max_memory_bytes;
  arena.cpu_deadline = ThreadCPUTime() + limits.max_cpu_time;

  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &HTMLTree::Arena::Allocate;
  options.deallocator = &HTMLTree::Arena::Deallocate;
  options.userdata = &arena;
  options.max_errors = kMaxRecordedErrors;
  if (!document) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }

  GumboOutput* output = RunParser(&arena, &options, tree->input_.data(), tree->input_.size());
  if (output == nullptr) {
    const int reason = arena.abort_reason;
    arena.FreeAll();
    switch (reason) {
      case kMemoryLimit:
        return Error("html parsing exceeded its memory limit");
      case kTimeLimit:
        return Error("html parsing exceeded its time limit");
      default:
        return Error("html parsing ran out of memory");
    }
  }
  tree->output_ = output;
  // A fragment's nodes are the children of the html element the parser puts
  // around them.
  tree->root_ = document ? output->document : output->root;
  if (tree->root_ == nullptr) return Error("html parsing produced no tree");
  return tree;
}

}  // namespace qp::pdf
