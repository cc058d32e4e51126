// HTML5 parsing of caller markup into a read-only node tree, as a whole
// document or as a fragment in a body context.
//
// The parse is bounded: the tree builder's worst cases grow faster than the
// input (deep nesting makes it quadratic in time; a formatting element with a
// long attribute is cloned for every paragraph it spans), so every parse gets
// a memory and a processor-time allowance. A parse that would exceed either is
// stopped and reported as an error instead of taking the process down:
//   "html parsing exceeded its memory limit"
//   "html parsing exceeded its time limit"
//   "html parsing ran out of memory"
//   "html input too large"               (4 GiB and more)
//
// The tree is freed as a whole without walking it, so any nesting depth is
// safe to hold and to drop. Nodes are gumbo nodes; keep gumbo.h out of
// headers and include it only where the nodes are read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qp::pdf {

struct ParseLimits {
  std::size_t max_memory_bytes;          // live bytes held by the parser at once
  std::chrono::nanoseconds max_cpu_time;  // processor time of the parsing thread
};

// Room for any sensible markup of `input_size` bytes: the parser needs up to
// about fifty times the input for tag-dense markup, and parses sensible
// markup at several megabytes a second.
ParseLimits DefaultParseLimits(std::size_t input_size);

class HTMLTree {
 public:
  HTMLTree(const HTMLTree&) = delete;
  HTMLTree& operator=(const HTMLTree&) = delete;
  ~HTMLTree();

  // True for a document parse; false for a fragment.
  bool IsDocument() const { return document_; }
  // A document: the document node (doctype, comments, the html element).
  // A fragment: the container whose children are the fragment's top-level
  // nodes; the container itself is never written out.
  const GumboInternalNode& Root() const { return *root_; }

  struct Arena;  // the parser's memory, freed in one sweep

 private:
  friend Result<std::unique_ptr<HTMLTree>> ParseHTML(std::string_view, bool, const ParseLimits&);
  HTMLTree() = default;

  std::string input_;  // the tree points into it
  std::unique_ptr<Arena> arena_;
  GumboInternalOutput* output_ = nullptr;
  const GumboInternalNode* root_ = nullptr;
  bool document_ = false;
};

// Parses `markup` as a whole document (`document` true) or as a fragment
// whose context is a body element.
Result<std::unique_ptr<HTMLTree>> ParseHTML(std::string_view markup, bool document,
                                            const ParseLimits& limits);
inline Result<std::unique_ptr<HTMLTree>> ParseHTML(std::string_view markup, bool document) {
  return ParseHTML(markup, document, DefaultParseLimits(markup.size()));
}

}  // namespace qp::pdf
