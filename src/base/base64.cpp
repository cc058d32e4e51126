/*
 * Encodes and decodes standard Base64 with lookup tables. Encoding turns each three bytes into
 * four symbols and pads the final one or two bytes. Decoding runs a fast loop over groups of four
 * valid symbols. On anything else (a line break, "=", an invalid byte or fewer than four bytes
 * left) it hands one group to DecodeGroup, which skips line breaks, checks padding and reports the
 * offset of the first bad byte. Decoding then returns to the fast loop until DecodeGroup marks the
 * end.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace qp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Built at compile time; every byte outside the alphabet, "=" and CR/LF included, maps to
// kInvalid, which sends the fast loop into DecodeGroup.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

Error IllegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsLineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

// Decodes the group of four symbols that starts at `pos`, skipping line
// breaks, and handles padding and the end of the input. Advances `pos`, sets
// `written` (0 to 3) and `last` when nothing may follow. Returns false with
// `error_at` set when the input is malformed.
bool DecodeGroup(const uint8_t* in, size_t size, size_t& pos, char* out, size_t& written,
                 bool& last, size_t& error_at) {
  uint8_t symbols[4] = {0, 0, 0, 0};
  size_t count = 0;
  last = false;
  while (count < 4) {
    if (pos == size) {
      if (count == 0) {
        written = 0;
        last = true;
        return true;
      }
      // For example, with "QUJDQQ" the fast loop takes the first four symbols, DecodeGroup reads
      // two more and hits the end, and the error names offset 4, where the short group begins.
      error_at = pos - count;  // a group cut short
      return false;
    }
    const uint8_t c = in[pos++];
    if (const uint8_t v = kDecode[c]; v != kInvalid) {
      symbols[count++] = v;
      continue;
    }
    if (IsLineBreak(c)) continue;
    // "=" may stand only as the third or fourth symbol; "Q=" or a leading "=" fails at the "="
    // itself.
    if (c != kPad || count < 2) {
      error_at = pos - 1;
      return false;
    }
    // Two symbols and "=" must be followed, line breaks aside, by a second "=", as in "QQ==";
    // input ending after one "=" is reported at its end.
    if (count == 2) {  // "xx=" needs a second "="
      while (pos < size && IsLineBreak(in[pos])) ++pos;
      if (pos == size) {
        error_at = size;
        return false;
      }
      if (in[pos] != kPad) {
        error_at = pos - 1;
        return false;
      }
      ++pos;
    }
    while (pos < size && IsLineBreak(in[pos])) ++pos;
    if (pos < size) {  // data after the padding
      error_at = pos;
      return false;
    }
    last = true;
    break;
  }
  const uint32_t v = (uint32_t{symbols[0]} << 18) | (uint32_t{symbols[1]} << 12) |
                     (uint32_t{symbols[2]} << 6) | uint32_t{symbols[3]};
  // Four symbols yield 3 bytes, "xxx=" yields 2, and "xx==" yields 1.
  written = count - 1;
  out[0] = static_cast<char>(v >> 16);
  if (written > 1) out[1] = static_cast<char>(v >> 8);
  if (written > 2) out[2] = static_cast<char>(v);
  return true;
}

}  // namespace

void Base64EncodeTo(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  // Each round packs three bytes into 24 bits and emits them as four 6-bit symbols.
  for (; n >= 3; n -= 3, p += 3, out += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 0x3F];
    out[2] = kAlphabet[(v >> 6) & 0x3F];
    out[3] = kAlphabet[v & 0x3F];
  }
  // One leftover byte gives two symbols and "==", two give three symbols and "="; for example, 4
  // input bytes encode to 8 characters.
  if (n == 0) return;
  const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 0x3F];
  out[2] = n == 2 ? kAlphabet[(v >> 6) & 0x3F] : kPad;
  out[3] = kPad;
}

std::string Base64Encode(std::string_view in) {
  std::string out(Base64EncodedLength(in.size()), '\0');
  Base64EncodeTo(in, out.data());
  return out;
}

Result<size_t> Base64DecodeTo(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t size = in.size();
  size_t pos = 0;
  size_t n = 0;
  for (;;) {
    // Whole groups without line breaks or padding, the common case.
    while (size - pos >= 4) {
      // A group is decoded here only when all four bytes are symbols; otherwise the loop leaves
      // pos at the group's start for DecodeGroup.
      const uint32_t a = kDecode[p[pos]], b = kDecode[p[pos + 1]], c = kDecode[p[pos + 2]],
                     d = kDecode[p[pos + 3]];
      if (((a | b | c | d) & 0x80) != 0) break;  // only kInvalid has the high bit
      const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      out[n] = static_cast<char>(v >> 16);
      out[n + 1] = static_cast<char>(v >> 8);
      out[n + 2] = static_cast<char>(v);
      n += 3;
      pos += 4;
    }
    size_t written = 0;
    size_t error_at = 0;
    bool last = false;
    // DecodeGroup writes at most 3 bytes after what the fast loop wrote; when it returns without
    // last, control goes back to the fast loop.
    if (!DecodeGroup(p, size, pos, out + n, written, last, error_at)) return IllegalAt(error_at);
    n += written;
    if (last) return n;
  }
}

Result<void> Base64DecodeAppend(std::string_view in, std::string& out) {
  const size_t old_size = out.size();
  // The output first grows to the largest possible size, then shrinks to the bytes actually
  // written, or back to old_size on error so earlier content stays.
  out.resize(old_size + Base64DecodedMaxLength(in.size()));
  auto n = Base64DecodeTo(in, out.data() + old_size);
  if (!n) {
    out.resize(old_size);
    return n.error();
  }
  out.resize(old_size + *n);
  return {};
}

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  if (auto r = Base64DecodeAppend(in, out); !r) return r.error();
  // Error is constructible from a string too, so say which side this is.
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace qp
