// Helpers shared by the fuzz targets: a check that stops the run with a
// message (libFuzzer then saves the input), and a reader that splits one
// input into the several values a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qp::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  // Control bytes are shown escaped, so that a NUL does not cut the text short.
  std::fputs("  detail: ", stderr);
  for (char c : detail) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n' || b >= 0x20) {
      std::fputc(b, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", b);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

// Pieces of one input: a leading byte or two of choices, then texts separated
// by a byte that rarely occurs in the interesting part of the data.
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte of choices; 0 when the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The text up to the next `sep` (which is consumed), or all that is left.
  std::string_view Until(char sep) {
    const size_t at = rest_.find(sep);
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }

  std::string_view Rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace qp::fuzz

#define QP_FUZZ_CHECK(cond, detail) \
  do {                              \
    if (!(cond)) ::qp::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
