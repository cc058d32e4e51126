#include "base/json.hpp"

#include "base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

namespace qp {

namespace bj = boost::json;

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed sequence at the start of `p` (1 to 4), or 0 when
// the bytes there are not one. In that case *subpart is set to the length of
// the maximal invalid subpart: the longest prefix that could still have begun
// a well-formed sequence, at least one byte.
size_t SequenceLength(const unsigned char* p, size_t n, size_t* subpart) {
  // Needs n >= 1. When the input ends mid-sequence the loop stops at i == n, so the bytes seen so
  // far are the subpart: "\xE2\x82" at the end gives 0 with *subpart = 2.
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0, C1 and F5-FF never lead a sequence, and neither do continuation bytes 80-BF; all of them
  // fall to the else branch as a one-byte subpart.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // Narrowing the second byte's range rejects overlong forms (E0 80..9F, F0 80..8F) and code
    // points above U+10FFFF (F4 90..). For example E0 80 stops at i == 1, so the subpart is one
    // byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *subpart = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need && i < n; ++i) {
    unsigned char b = p[i];
    bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (i == need) return need;
  *subpart = i;
  return 0;
}

// Offset of the first byte that does not begin a well-formed sequence, or
// s.size() when there is none.
size_t FirstInvalid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time; most text is mostly ASCII.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Any byte with its high bit set ends the fast path. memcpy reads the eight bytes without
      // alignment requirements.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t sub = 0;
    size_t len = SequenceLength(p + i, n - i, &sub);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes before first_invalid are copied unchecked, so they must already be well formed. After
// that, each maximal invalid subpart becomes one U+FFFD: "a\xE2\x82b" yields "a", one replacement
// for the two bytes E2 82, then "b".
void AppendRepaired(std::string& out, std::string_view s, size_t first_invalid) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.append(s.substr(0, first_invalid));
  size_t i = first_invalid;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    size_t sub = 0;
    size_t len = SequenceLength(p + i, n - i, &sub);
    if (len == 0) {
      out.append(kReplacement);
      i += sub;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

// ---------------------------------------------------------------------------
// Numbers

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a number literal that a double cannot hold is too large (rather than
// too small, which reads as zero). Only the decimal exponent of the leading
// significant digit matters, and it is far from zero in both cases.
bool LiteralOverflows(std::string_view lit) {
  // Only called after from_chars reported out of range. For "1e400", lead = 0 and exp = 400, so
  // the sum is positive and the literal overflows. For "0.0001e-400", lead = -4 and exp = -400, so
  // the literal underflows and reads as zero.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long long lead = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  long long int_digits = 0;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (!seen && lit[i] != '0') {
      seen = true;
      int_digits = 0;
    }
    if (seen) ++int_digits;
  }
  if (seen) lead = int_digits - 1;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    long long pos = 0;
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      ++pos;
      if (!seen && lit[i] != '0') {
        seen = true;
        lead = -pos;
      }
    }
  }
  // A literal with no nonzero digit is zero, so it can never be too large.
  if (!seen) return false;
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    // Capping the exponent keeps exp * 10 and lead + exp far from the limits of long long, however
    // many exponent digits follow.
    constexpr long long kCap = 1'000'000'000;
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      exp = std::min(kCap, exp * 10 + (lit[i] - '0'));
    }
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

// ---------------------------------------------------------------------------
// The value builder behind the parser.


class Builder {
 public:
  // basic_parser reads these limits from its handler; the largest size_t leaves sizes unbounded.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit Builder(bool allow_overflow) : allow_overflow_(allow_overflow) {}

  bool number_overflow() const { return number_overflow_; }

  bj::value Release() {
    // After a complete document the root is the only value left. A parse that built nothing yields
    // null.
    bj::value v = values_.empty() ? bj::value() : std::move(values_.back());
    values_.clear();
    return v;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    // The frame records where this container's children begin on the flat stacks. Children are
    // pushed after this index and folded into the container when it ends.
    frames_.push_back(Frame{false, values_.size(), keys_.size()});
    return true;
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    Frame f = frames_.back();
    frames_.pop_back();
    bj::array arr;
    // Every value above values_start belongs to this array, in input order. The array moves them
    // out, truncates the stack back to the frame start and takes their place as one value.
    arr.reserve(values_.size() - f.values_start);
    for (size_t i = f.values_start; i < values_.size(); ++i) arr.push_back(std::move(values_[i]));
    values_.resize(f.values_start);
    values_.emplace_back(std::move(arr));
    return true;
  }

  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{true, values_.size(), keys_.size()});
    return true;
  }

  bool on_object_end(std::size_t, bj::error_code&) {
    Frame f = frames_.back();
    frames_.pop_back();
    values_.emplace_back(BuildObject(f));
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    // A string that came in parts (long or escaped) is moved, not copied.
    bool parts = !part_.empty();
    // The view points either into the parser's buffer or into part_, so it must be used before
    // part_ changes.
    std::string_view text = Finish(s);
    size_t bad = FirstInvalid(text);
    if (bad != text.size()) {
      std::string fixed;
      AppendRepaired(fixed, text, bad);
      values_.emplace_back(bj::string(fixed));
    } else if (parts) {
      values_.emplace_back(std::move(part_));
    } else {
      values_.emplace_back(bj::string(text));
    }
    // Assigning a fresh string leaves part_ empty for the next token, whether or not its buffer
    // was just moved out.
    part_ = bj::string();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view text = Finish(s);
    size_t bad = FirstInvalid(text);
    if (bad == text.size()) {
      // Keys are pushed in member order, parallel to the member values of the enclosing frame, so
      // BuildObject can pair key i with value i.
      keys_.emplace_back(text);
    } else {
      keys_.emplace_back();
      AppendRepaired(keys_.back(), text, bad);
    }
    part_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    // Every integer of up to 53 bits is exact as a double; "-0" keeps its sign.
    constexpr std::int64_t kExact = std::int64_t(1) << 53;
    // Zero is excluded so that "-0" reaches OnLiteral, which keeps the sign as -0.0. A value such
    // as 9007199254740993 (2^53 + 1) is outside the exact range and is re-read from its text.
    if (i != 0 && i > -kExact && i < kExact) {
      part_.clear();
      values_.emplace_back(static_cast<double>(i));
      return true;
    }
    return OnLiteral(s, ec);
  }
  // Unsigned and floating literals are also converted from their source text, so every number ends
  // up as a double.
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return OnLiteral(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return OnLiteral(s, ec); }

  bool on_bool(bool b, bj::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    values_.emplace_back(nullptr);
    return true;
  }
  // Comments are disabled in ParserOptions; these handlers only satisfy the interface basic_parser
  // requires.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    bool object;
    size_t values_start;
    size_t keys_start;
  };

  std::string_view Finish(bj::string_view last) {
    // With no earlier pieces the parser's own buffer is viewed without a copy; otherwise the last
    // piece completes part_.
    if (part_.empty()) return std::string_view(last.data(), last.size());
    part_.append(last);
    return std::string_view(part_.data(), part_.size());
  }

  // Boost's parser rounds some literals to a neighbouring double; read each
  // literal again with a correctly rounding conversion.
  bool OnLiteral(bj::string_view last, bj::error_code& ec) {
    std::string_view lit = Finish(last);
    double d = 0;
    // from_chars reads the whole literal, because JSON number syntax is a subset of what it
    // accepts in its general format.
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      bool negative = !lit.empty() && lit[0] == '-';
      // An out-of-range result does not say which way it went. LiteralOverflows picks between
      // infinity and a signed zero.
      if (LiteralOverflows(lit)) {
        if (!allow_overflow_) {
          number_overflow_ = true;
          // number_overflow_ lets ParseOnce report a range error instead of the text of this
          // generic code.
          ec = bj::error::exception;  // replaced by the caller's own text
          part_.clear();
          return false;
        }
        d = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
      } else {
        d = negative ? -0.0 : 0.0;
      }
    } else if (r.ec != std::errc()) {
      // Any other conversion error stops the parse as a syntax error.
      ec = bj::error::syntax;
      part_.clear();
      return false;
    }
    part_.clear();
    values_.emplace_back(d);
    return true;
  }

  bj::value BuildObject(const Frame& f) {
    size_t n = values_.size() - f.values_start;
    // The object is sized for all n members up front. Members are inserted in input order until a
    // key repeats.
    bj::object obj(n);
    for (size_t i = 0; i < n; ++i) {
      // Example: for {"a":1,"b":2,"a":3}, the insert at i = 2 fails and Deduplicate takes over,
      // producing {"b":2,"a":3}.
      auto [it, inserted] = obj.emplace(keys_[f.keys_start + i], std::move(values_[f.values_start + i]));
      if (!inserted) {
        obj = Deduplicate(f, std::move(obj), i);
        break;
      }
    }
    // Truncating both stacks to the frame start removes this object's children and keys, so its
    // parent sees only the finished object.
    values_.resize(f.values_start);
    keys_.resize(f.keys_start);
    return bj::value(std::move(obj));
  }

  // Rebuilds an object whose member `dup` repeats an earlier key: of each key
  // only the last member is kept, at its own position. Members before `dup`
  // have been moved into `partial` already; their keys are unique there.
  bj::object Deduplicate(const Frame& f, bj::object partial, size_t dup) {
    size_t n = values_.size() - f.values_start;
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(n);
    // Later occurrences overwrite earlier ones, so each key maps to the index of its last member.
    for (size_t i = 0; i < n; ++i) last[keys_[f.keys_start + i]] = i;
    bj::object out(last.size());
    for (size_t i = 0; i < n; ++i) {
      const std::string& key = keys_[f.keys_start + i];
      // Only the last occurrence of a key is kept, at that occurrence's position.
      if (last[key] != i) continue;
      if (i < dup) {
        // Members before dup were inserted under unique keys, so at() finds each one in partial.
        out.emplace(key, std::move(partial.at(key)));
      } else {
        out.emplace(key, std::move(values_[f.values_start + i]));
      }
    }
    return out;
  }

  std::vector<bj::value> values_;
  std::vector<std::string> keys_;
  std::vector<Frame> frames_;
  bj::string part_;  // string, key or number arriving in parts
  bool allow_overflow_;
  bool number_overflow_ = false;
};

using Parser = bj::basic_parser<Builder>;

// Depth is capped at kMaxJsonDepth. Comments and trailing commas are syntax errors. Invalid UTF-8
// reaches the builder, which repairs it.
bj::parse_options ParserOptions() {
  bj::parse_options o;
  o.max_depth = kMaxJsonDepth;
  o.allow_comments = false;
  o.allow_trailing_commas = false;
  o.allow_invalid_utf8 = true;  // repaired by the builder
  return o;
}

// Reads exactly four hex digits of either case starting at `at`. Returns false when fewer than
// four bytes remain or any byte is not a hex digit.
bool HexValue(std::string_view s, size_t at, unsigned* out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[at + k];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// Copies `in` to *out with every \u escape of a surrogate that is not half of
// a proper pair rewritten as \ufffd (same length, so offsets still match);
// false when there is none. Outside strings a backslash is an error anyway,
// so every backslash can be taken to begin an escape.
bool RewriteLoneSurrogates(std::string_view in, std::string* out) {
  bool changed = false;
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != '\\') continue;
    if (in[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    unsigned cp;
    if (!HexValue(in, i + 2, &cp)) continue;
    size_t next = i + 6;
    bool lone = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low;
      if (next + 1 < in.size() && in[next] == '\\' && in[next + 1] == 'u' && HexValue(in, next + 2, &low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        // The following ++i moves past the low escape: i lands on next + 6, just after it.
        i = next + 5;  // skip the whole pair
        continue;
      }
      lone = true;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      // The copy is made only when the first rewrite happens; with no lone surrogate, *out is
      // never touched.
      if (!changed) *out = std::string(in);
      changed = true;
      out->replace(i + 2, 4, "fffd");
    }
    // The ++i of the loop then resumes right after these six characters.
    i = next - 1;
  }
  return changed;
}

std::string ParseErrorText(const bj::error_code& ec, size_t offset) {
  if (ec == bj::error::incomplete) return "malformed JSON: unexpected end of input";
  if (ec == bj::error::too_deep) {
    return "malformed JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " +
           std::to_string(offset);
  }
  if (ec == bj::error::exponent_overflow) {
    return "malformed JSON: number out of range at offset " + std::to_string(offset);
  }
  return "malformed JSON: " + ec.message() + " at offset " + std::to_string(offset);
}

Result<bj::value> ParseOnce(std::string_view text, const JsonReadOptions& options) {
  Parser p(ParserOptions(), options.allow_overflow);
  bj::error_code ec;
  // With more set to true the parser stops once a value is complete. A value it cannot finish yet,
  // such as a number at the very end of the input, is finished by the second call, which says no
  // more input follows. `used` counts the bytes consumed and serves as the error offset.
  size_t used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) {
    p.write_some(false, nullptr, 0, ec);
  }
  if (ec) {
    // Boost's generic error code from OnLiteral is replaced by a range message.
    if (p.handler().number_overflow()) {
      return Error("malformed JSON: number out of range at offset " + std::to_string(used));
    }
    return Error(ParseErrorText(ec, used));
  }
  // Without `whole`, bytes after the first value are ignored.
  if (options.whole) {
    for (size_t i = used; i < text.size(); ++i) {
      if (!IsJsonSpace(text[i])) {
        return Error("malformed JSON: data after the value at offset " + std::to_string(i));
      }
    }
  }
  return p.handler().Release();
}

// ---------------------------------------------------------------------------
// Writing

constexpr char kHex[] = "0123456789abcdef";

void AppendValue(std::string& out, const bj::value& v, const JsonWriteOptions& options);

// Members are ordered by byte-wise comparison of their keys. Pointers are sorted so that no member
// is copied.
std::vector<const bj::key_value_pair*> SortedMembers(const bj::object& obj) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  return members;
}

std::string_view KeyOf(const bj::key_value_pair& kv) { return std::string_view(kv.key().data(), kv.key().size()); }

// Recurses once per nesting level. The int64 and uint64 cases serve values not built by this
// parser, which stores only doubles.
void AppendValue(std::string& out, const bj::value& v, const JsonWriteOptions& options) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case bj::kind::double_:
      AppendJsonNumber(out, v.get_double());
      return;
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e, options);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const bj::object& obj = v.get_object();
      out.push_back('{');
      auto member = [&](const bj::key_value_pair& kv, bool first) {
        if (!first) out.push_back(',');
        AppendJsonString(out, KeyOf(kv));
        out.push_back(':');
        AppendValue(out, kv.value(), options);
      };
      if (options.sort_keys) {
        bool first = true;
        for (const auto* kv : SortedMembers(obj)) {
          member(*kv, first);
          first = false;
        }
      } else {
        bool first = true;
        for (const auto& kv : obj) {
          member(kv, first);
          first = false;
        }
      }
      out.push_back('}');
      return;
    }
  }
}

void AppendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Empty containers and scalars fall through to AppendValue, so an empty array is written as "[]".
// Keys are always sorted here, and no trailing newline is added.
void AppendIndented(std::string& out, const bj::value& v, int depth) {
  if (v.is_array() && !v.get_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const bj::value& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      AppendIndent(out, depth + 1);
      AppendIndented(out, e, depth + 1);
    }
    AppendIndent(out, depth);
    out.push_back(']');
    return;
  }
  if (v.is_object() && !v.get_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto* kv : SortedMembers(v.get_object())) {
      if (!first) out.push_back(',');
      first = false;
      AppendIndent(out, depth + 1);
      AppendJsonString(out, KeyOf(*kv));
      out += ": ";
      AppendIndented(out, kv->value(), depth + 1);
    }
    AppendIndent(out, depth);
    out.push_back('}');
    return;
  }
  AppendValue(out, v, JsonWriteOptions{});
}

}  // namespace

Result<bj::value> ParseJson(std::string_view text, JsonReadOptions options) {
  auto first = ParseOnce(text, options);
  // The retry happens only when the first parse fails and the text holds at least one lone
  // surrogate escape.
  if (first) return first;
  // The parser refuses an escaped lone surrogate (with one of several error
  // codes); it stands for U+FFFD instead of spoiling the input.
  std::string rewritten;
  if (!RewriteLoneSurrogates(text, &rewritten)) return first;
  // The rewrite keeps the text's length, so any error offset from this parse still points into the
  // caller's text.
  return ParseOnce(rewritten, options);
}

bool IsValidUtf8(std::string_view s) { return FirstInvalid(s) == s.size(); }

std::string ToValidUtf8(std::string_view s) {
  size_t bad = FirstInvalid(s);
  if (bad == s.size()) return std::string(s);
  std::string out;
  // Each replacement is three bytes and may stand for a single input byte, so the output can be
  // longer than the input.
  out.reserve(s.size() + 8);
  AppendRepaired(out, s, bad);
  return out;
}

namespace {

// The escape of one ASCII byte that may not stand in a JSON string as it is:
// a quote, a backslash, a control character, or one of <>& in the HTML-safe
// form.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      break;
  }
}

}  // namespace

// Escapes only quotes, backslashes and bytes below 0x20. Bytes 0x80 and above are copied as they
// are, with no UTF-8 check and no escape of <>&.
void AppendPlainJsonString(std::string& out, std::string_view s) {
  const size_t n = s.size();
  out.reserve(out.size() + n + n / 16 + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    // Find the next byte that needs an escape; documents have few.
    size_t j = i;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    // XOR with 0x80 maps bytes 0..255 onto signed -128..127, so a signed compare against 0x20 -
    // 0x80 = -96 finds bytes below 0x20. 0x1F becomes -97 and is a hit; 0x20 becomes -96 and is
    // not.
    const __m128i below_space = _mm_set1_epi8(0x20 - 0x80);  // signed compare after the shift
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80));
    for (; j + 16 <= n; j += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + j));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                                       _mm_cmplt_epi8(_mm_xor_si128(b, shift), below_space));
      if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
        // The lowest set bit of the mask is the first matching byte within the 16.
        j += static_cast<size_t>(__builtin_ctz(mask));
        break;
      }
    }
#endif
    // Handles the tail shorter than 16 bytes, and without SSE2 it scans the whole string; on a
    // vector hit it stops at once.
    while (j < n) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    if (j == n) break;
    AppendEscape(out, static_cast<unsigned char>(s[j]));
    i = j + 1;
  }
  out.push_back('"');
}

// Plain bytes accumulate in a run that is copied in one append whenever an escape or a replacement
// must be written.
void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t sub = 0;
      size_t len = SequenceLength(p + i, n - i, &sub);
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are escaped too. The check len == 3 ensures both
      // following bytes exist.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush(i);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      flush(i);
      out += "\\ufffd";
      i += sub;
      run = i;
      continue;
    }
    flush(i);
    AppendEscape(out, c);
    ++i;
    run = i;
  }
  flush(n);
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, double v) {
  // JSON has no literal for NaN or infinity, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    // Negative zero keeps its sign as "-0".
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Plain digits from 1e-6 up to 1e21, exponent form outside.
  AppendShortestDecimal(out, v, -6, 21, 1);
}

void AppendJson(std::string& out, const bj::value& v, JsonWriteOptions options) { AppendValue(out, v, options); }

std::string WriteJson(const bj::value& v, JsonWriteOptions options) {
  std::string out;
  AppendValue(out, v, options);
  // Only WriteJson ends the text with a newline; AppendJson and WriteIndentedJson do not.
  out.push_back('\n');
  return out;
}

std::string WriteIndentedJson(const bj::value& v) {
  std::string out;
  AppendIndented(out, v, 0);
  return out;
}

}  // namespace qp
