#include "base/duration.hpp"

#include <cstdint>

namespace qp {
namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;

// Appends the decimal digits of v.
void AppendInt(std::string& out, uint64_t v) { out += std::to_string(v); }

// Appends "." and the `digits` low decimal digits of `frac` (a fraction of
// 10^digits) without trailing zeros; nothing when the fraction is zero.
void AppendFraction(std::string& out, uint64_t frac, int digits) {
  if (frac == 0) return;
  char buf[20];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Unsigned negation keeps the most negative count exact.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out.push_back('-');
    u = 0 - u;
  }

  if (u < kSecond) {
    if (u < kMicrosecond) {
      AppendInt(out, u);
      out += "ns";
    } else if (u < kMillisecond) {
      AppendInt(out, u / kMicrosecond);
      AppendFraction(out, u % kMicrosecond, 3);
      out += "\xC2\xB5s";
    } else {
      AppendInt(out, u / kMillisecond);
      AppendFraction(out, u % kMillisecond, 6);
      out += "ms";
    }
    return out;
  }

  uint64_t seconds = u / kSecond;
  uint64_t minutes = seconds / 60;
  uint64_t hours = minutes / 60;
  if (hours > 0) {
    AppendInt(out, hours);
    out.push_back('h');
  }
  if (minutes > 0) {
    AppendInt(out, minutes % 60);
    out.push_back('m');
  }
  AppendInt(out, seconds % 60);
  AppendFraction(out, u % kSecond, 9);
  out.push_back('s');
  return out;
}

}  // namespace qp
