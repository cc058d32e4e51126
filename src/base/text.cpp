/*
 * Builds quoted and numeric texts: Quote walks the input byte by byte, escaping control bytes and
 * invalid UTF-8 while copying valid sequences whole, and AppendShortestDecimal reshapes the
 * shortest scientific form from to_chars into plain or exponent notation, with AppendFloat and
 * FormatFloat fixing its bounds to (-4, 6, 2) and handling NaN and infinities. The case and trim
 * helpers touch only ASCII bytes.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qp {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Remaining control bytes and DEL become two hex digits, e.g. 0x01 gives \x01.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Multi-byte UTF-8: copy a valid sequence as it is, escape stray bytes.
    size_t len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
    // Lead bytes 0x80..0xC1 give length 0, so continuation bytes and overlong two-byte leads are
    // escaped, as is a sequence cut short by the end of the text.
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    // Rejects overlong three-byte forms (E0 followed by less than A0) and surrogates (ED followed
    // by A0 or more).
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    // Rejects overlong four-byte forms (F0 followed by less than 90) and code points past U+10FFFF
    // (F4 followed by 90 or more).
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    // Only the lead byte is escaped; the bytes after it are examined again on their own.
    if (!ok) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    out.append(text.substr(i, len));
    i += len - 1;
  }
  out.push_back('"');
  return out;
}

void AppendShortestDecimal(std::string& out, double v, int exp_low, int exp_high, int min_exp_digits) {
  char buf[40];
  // Without a precision, scientific to_chars gives the shortest round-trip digits, e.g. 1234.5
  // becomes 1.2345e+03.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped; for 1.2345e+03 the digits are 12345 and
  // exp is 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp < exp_low || exp >= exp_high) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    size_t len = static_cast<size_t>(er.ptr - eb);
    if (static_cast<int>(len) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - len, '0');
    out.append(eb, len);
    return;
  }
  // Below zero the digits follow -exp-1 zeros after the point: 1.5e-03 gives 0.0015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // int_len digits go before the point: 1.2345e+03 gives 1234.5, while 1e+05 is padded to 100000
  // with no point.
  if (nd <= int_len) {
    out.append(digits, nd);
    out.append(int_len - nd, '0');
  } else {
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, nd - int_len);
  }
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  AppendShortestDecimal(out, v, -4, 6, 2);
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qp
