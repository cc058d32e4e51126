/*
 * Splits an HTML document into start tags, end tags, text, comments and doctypes, one token per
 * Next() call, without building a tree. The constructor turns line endings into LF once. Next()
 * then sends each round to the data-state readers, or, after a start tag such as style, script,
 * textarea or plaintext, to the raw-text readers until that element's end tag. Token fields are
 * views into the input or into scratch_, which holds decoded text and lowered names and is cleared
 * on each Next(), so a token stays valid only until the next call. After a failure Next() returns
 * false from then on, and the Error stays in error_.
 */
#include "base/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace qp {
namespace {

// One entry of the named reference table. A lookup includes the ';' when the text has one, so
// names are matched with or without it.
struct NamedCharRef {
  std::string_view name;
  std::string_view value;
};

#include "base/html_entities_table.inc"

// Appended in place of each NUL byte in names, values, comments and raw text, and for numeric
// references that name no character.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Numeric references to 0x80-0x9F name windows-1252 characters in practice;
// zero marks the five code points that table leaves alone.
constexpr char16_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsHexDigit(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// (c | 0x20) folds an ASCII upper-case letter to lower case, so 'F' and 'f' both give 15; for
// decimal digits it returns c - '0'.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Carriage returns are gone by the time anything is tokenized.
bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }
// These are the bytes after which an end tag name such as the "script" of "</script" is complete.
bool EndsTagName(char c) { return IsTagSpace(c) || c == '/' || c == '>'; }

// Byte classes for the name scans of a tag, which run over every tag of a
// document: one table load per byte instead of a chain of comparisons.
enum : std::uint8_t {
  kEndsTagName = 1,        // tag space, '/', '>'
  kEndsAttributeName = 2,  // the same and '='
  kNeedsLowering = 4,      // 'A'-'Z' and NUL, which a name does not keep as written
};
// Built at compile time. Any byte not named here, bytes of 0x80 and above included, is class 0 and
// continues a name. Because '=' only ends attribute names, "<a=b>" has the tag name "a=b".
constexpr std::array<std::uint8_t, 256> kNameClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\f/>")) t[c] = kEndsTagName | kEndsAttributeName;
  t['='] = kEndsAttributeName;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNeedsLowering;
  t[0] = kNeedsLowering;
  return t;
}();

// Encodes one code point as one to four UTF-8 bytes. The shown callers pass at most U+10FFFF and
// no surrogate. Example: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The table's range of names for each first letter, so that a lookup
// searches a few dozen names instead of all of them.
struct FirstLetterIndex {
  std::uint16_t begin[128] = {};
  std::uint16_t end[128] = {};
  // Walks the table backwards: end[c] is set by the last name starting with c, and begin[c] ends
  // at the first one. The range is contiguous only because the table is sorted, which lower_bound
  // below needs as well. A letter with no names keeps begin == end == 0, an empty range.
  FirstLetterIndex() {
    for (std::size_t i = kNamedCharRefCount; i-- > 0;) {
      const auto c = static_cast<unsigned char>(kNamedCharRefs[i].name[0]) & 0x7F;
      if (end[c] == 0) end[c] = static_cast<std::uint16_t>(i + 1);
      begin[c] = static_cast<std::uint16_t>(i);
    }
  }
};

const NamedCharRef* FindNamedCharRef(std::string_view name) {
  static const FirstLetterIndex index;
  // Reading name[0] is safe because every caller passes at least two bytes.
  const auto c = static_cast<unsigned char>(name[0]);
  if (c >= 128) return nullptr;
  const NamedCharRef* first = kNamedCharRefs + index.begin[c];
  const NamedCharRef* last = kNamedCharRefs + index.end[c];
  const NamedCharRef* it = std::lower_bound(
      first, last, name, [](const NamedCharRef& ref, std::string_view n) { return ref.name < n; });
  return it != last && it->name == name ? it : nullptr;
}

// Decodes the character reference that starts at s[at] == '&', appending its
// characters to out. Returns the number of bytes it spans, or 0 when the
// text there is not a reference and the '&' stands for itself. The look-ahead
// is bounded by the longest name, so decoding a whole text stays linear.
std::size_t DecodeCharRef(std::string_view s, std::size_t at, bool in_attribute, std::string& out) {
  std::size_t p = at + 1;
  if (p >= s.size()) return 0;
  if (s[p] == '#') {
    ++p;
    // Example: "&#x41;" reads the hex digits "41" to value 0x41, consumes the ';', appends 'A' and
    // returns 6.
    const bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    const std::size_t digits = p;
    std::uint32_t value = 0;
    for (; p < s.size() && (hex ? IsHexDigit(s[p]) : IsDigit(s[p])); ++p) {
      // Past U+10FFFF the exact value no longer matters; stop growing it.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + HexValue(s[p]);
    }
    // No digits, as in "&#;" or "&#x", means no reference: the '&' stays literal and the rest is
    // copied as text.
    if (p == digits) return 0;
    // The ';' is optional, so "&#65x" decodes to "A" and leaves the "x" after it.
    if (p < s.size() && s[p] == ';') ++p;
    char32_t cp = value;
    // NUL, values past U+10FFFF and surrogates do not stand for a character and become U+FFFD.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (value >= 0x80 && value <= 0x9F && kC1Replacements[value - 0x80] != 0) {
      cp = kC1Replacements[value - 0x80];
    }
    AppendUtf8(out, cp);
    return p - at;
  }

  // The references nearly every document uses, before the table search.
  if (s.size() - p >= 4 && s[p + 3] == ';') {
    if (s[p] == 'a' && s[p + 1] == 'm' && s[p + 2] == 'p') {
      out.push_back('&');
      return 5;
    }
  } else if (s.size() - p >= 3 && s[p + 2] == ';' && s[p + 1] == 't') {
    if (s[p] == 'l') {
      out.push_back('<');
      return 4;
    }
    if (s[p] == 'g') {
      out.push_back('>');
      return 4;
    }
  }
  // One byte past the longest name is enough. A run that long fails the run <= check below, so a
  // too-long word is never looked up with ';'.
  const std::size_t limit = std::min(s.size(), p + kLongestNamedCharRef + 1);
  std::size_t run_end = p;
  while (run_end < limit && IsAlnum(s[run_end])) ++run_end;
  const std::size_t run = run_end - p;
  // An '&' followed by a byte that is not a letter or digit, as in "& " or "&;", stands for
  // itself.
  if (run == 0) return 0;
  // A name with ';' can only be the whole run, so it is the longest match.
  if (run_end < s.size() && s[run_end] == ';' && run <= kLongestNamedCharRef) {
    // run + 2 spans the '&', the name and the ';'.
    if (const NamedCharRef* ref = FindNamedCharRef(s.substr(p, run + 1))) {
      out.append(ref->value);
      return run + 2;
    }
  }
  // Otherwise the longest legacy name that starts the run.
  for (std::size_t len = std::min(run, kLongestLegacyNamedCharRef); len >= 2; --len) {
    const NamedCharRef* ref = FindNamedCharRef(s.substr(p, len));
    if (ref == nullptr) continue;
    const std::size_t after = p + len;
    // Query strings such as "?a=1&copy=2" must survive in attribute values.
    if (in_attribute && after < s.size() && (s[after] == '=' || IsAlnum(s[after]))) return 0;
    out.append(ref->value);
    // len + 1 counts the '&' and the legacy name; any letters after the name stay in the text.
    return len + 1;
  }
  return 0;
}

// Copies s to out. NUL becomes U+FFFD when replace_nul is set, and character references become
// their text when decode_refs is set; in_attribute matters only for references. Every shown caller
// sets at least one of the two flags.
void AppendDecoded(std::string_view s, bool decode_refs, bool in_attribute, bool replace_nul,
                   std::string& out) {
  // The next byte that needs work; memchr when only one kind of byte does,
  // as in ordinary text, which is most of a document.
  const auto next_special = [&](std::size_t from) {
    if (decode_refs != replace_nul) {
      const void* hit = std::memchr(s.data() + from, decode_refs ? '&' : '\0', s.size() - from);
      return hit == nullptr ? s.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    }
    std::size_t j = from;
    while (j < s.size() && s[j] != '&' && s[j] != '\0') ++j;
    return j;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = next_special(i);
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    if (s[j] == '\0') {
      out.append(kReplacementCharacter);
      i = j + 1;
      continue;
    }
    const std::size_t n = DecodeCharRef(s, j, in_attribute, out);
    // A '&' that starts no reference is copied as it is and the scan goes on after it, so "a && b"
    // comes out unchanged.
    if (n == 0) {
      out.push_back('&');
      i = j + 1;
    } else {
      i = j + n;
    }
  }
}

// When nothing would change, callers hand out a view into the input and make no copy.
bool NeedsDecoding(std::string_view s, bool decode_refs, bool replace_nul) {
  return (decode_refs && s.find('&') != std::string_view::npos) ||
         (replace_nul && s.find('\0') != std::string_view::npos);
}

}  // namespace

// CR LF and a lone CR both become LF, so "a\r\nb\rc" becomes "a\nb\nc". Input without a CR is used
// in place, so the caller's text must then outlive the tokenizer and its tokens.
HtmlTokenizer::HtmlTokenizer(std::string_view input, HtmlTokenizerOptions options)
    : options_(options) {
  if (input.find('\r') == std::string_view::npos) {
    in_ = input;
  } else {
    normalized_.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '\r') {
        normalized_.push_back(input[i]);
        continue;
      }
      normalized_.push_back('\n');
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    }
    in_ = normalized_;
  }
}

void HtmlTokenizer::Fail(std::string text) {
  failed_ = true;
  error_ = Error(std::move(text));
}

bool HtmlTokenizer::Next() {
  // The size check runs on every call but fails only once, because failed_ stays set.
  if (in_.size() > kMaxHtmlInputSize && !failed_) {
    Fail("html input of " + std::to_string(in_.size()) + " bytes exceeds the limit of " +
         std::to_string(kMaxHtmlInputSize) + " bytes");
  }
  while (!failed_ && pos_ < in_.size()) {
    // Each round starts from a blank token and an empty scratch_, which ends the life of every
    // view the previous token gave out.
    token_ = HtmlToken{};
    scratch_.clear();
    pending_.clear();
    const bool emitted = mode_ == Mode::kData ? NextInData(pos_) : NextInRawText(pos_);
    if (emitted) return true;
    // Nothing came out: "</>", an empty raw text or a tag cut off at the end.
  }
  return false;
}

bool HtmlTokenizer::Finish(std::size_t start) {
  // raw is the token's whole source span, markup included. A max_token_size of 0 means no limit.
  // On failure the token is not emitted, and Next() stops.
  token_.raw = in_.substr(start, pos_ - start);
  if (options_.max_token_size != 0 && token_.raw.size() > options_.max_token_size) {
    Fail("html token of " + std::to_string(token_.raw.size()) + " bytes exceeds the limit of " +
         std::to_string(options_.max_token_size) + " bytes");
    return false;
  }
  return true;
}

std::string_view HtmlTokenizer::View(const Slice& s) const {
  std::string_view from = s.in_scratch ? std::string_view(scratch_) : in_;
  return from.substr(s.begin, s.size);
}

// Slices hold offsets, not views, because scratch_ may reallocate while later names and values of
// the same tag are appended. ReadTag turns them into views only once scratch_ stops growing.
HtmlTokenizer::Slice HtmlTokenizer::MakeSlice(std::size_t begin, std::size_t end, bool in_scratch) {
  Slice s;
  s.begin = static_cast<std::uint32_t>(begin);
  s.size = static_cast<std::uint32_t>(end - begin);
  s.in_scratch = in_scratch;
  return s;
}

// plain means the name had no upper-case letter and no NUL, so the input bytes are used as they
// are. Otherwise a lowered copy, with each NUL replaced, goes into scratch_.
HtmlTokenizer::Slice HtmlTokenizer::NameSlice(std::size_t begin, std::size_t end, bool plain) {
  std::string_view name = in_.substr(begin, end - begin);
  if (plain) return MakeSlice(begin, end, false);
  const std::size_t at = scratch_.size();
  for (char c : name) {
    if (c == '\0') {
      scratch_.append(kReplacementCharacter);
    } else {
      scratch_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    }
  }
  return MakeSlice(at, scratch_.size(), true);
}

HtmlTokenizer::Slice HtmlTokenizer::ValueSlice(std::size_t begin, std::size_t end) {
  std::string_view value = in_.substr(begin, end - begin);
  // Values are short: one pass over the bytes costs less than two searches.
  if (std::none_of(value.begin(), value.end(), [](char c) { return c == '&' || c == '\0'; })) {
    return MakeSlice(begin, end, false);
  }
  const std::size_t at = scratch_.size();
  // Values are decoded in attribute mode, so a legacy reference followed by '=' or a letter or
  // digit stays literal.
  AppendDecoded(value, true, true, true, scratch_);
  return MakeSlice(at, scratch_.size(), true);
}

// pos_ moves past the text before Finish checks its size; data is either a view into the input or
// a decoded copy in scratch_.
bool HtmlTokenizer::EmitText(std::size_t begin, std::size_t end, bool decode_refs,
                             bool replace_nul) {
  token_.type = HtmlTokenType::kText;
  std::string_view text = in_.substr(begin, end - begin);
  if (NeedsDecoding(text, decode_refs, replace_nul)) {
    AppendDecoded(text, decode_refs, false, replace_nul, scratch_);
    token_.data = scratch_;
  } else {
    token_.data = text;
  }
  pos_ = end;
  return Finish(begin);
}

bool HtmlTokenizer::NextInData(std::size_t start) {
  const std::size_t n = in_.size();
  // A '<' opens markup when a letter, '!', '?' or "/x" follows; otherwise it
  // is an ordinary character of the text.
  std::size_t text_end = start;
  // Example: "a < b<p>" skips the '<' before the space and stops at "<p", so the text token is "a
  // < b". A "</" at the very end is text too, because it needs one more byte.
  for (;;) {
    text_end = in_.find('<', text_end);
    if (text_end == std::string_view::npos) {
      text_end = n;
      break;
    }
    if (text_end + 1 < n) {
      const char c = in_[text_end + 1];
      if (IsAlpha(c) || c == '!' || c == '?' || (c == '/' && text_end + 2 < n)) break;
    }
    ++text_end;
  }
  // Text comes first; markup is read only when start itself is the '<'. The loop above guarantees
  // that in_[start + 1] exists, and for "</" also in_[start + 2].
  if (text_end > start) return EmitText(start, text_end, true, false);

  const char c = in_[start + 1];
  if (IsAlpha(c)) return ReadTag(start, false);
  if (c == '/') {
    const char d = in_[start + 2];
    if (IsAlpha(d)) return ReadTag(start, true);
    // "</>" yields no token, and Next() goes on after it.
    if (d == '>') {
      pos_ = start + 3;
      return false;
    }
    // "</" followed by neither a letter nor '>', as in "</ x>", becomes a comment whose data is "
    // x".
    return ReadBogusComment(start, start + 2);
  }
  if (c == '!') {
    if (in_.substr(start + 2, 2) == "--") return ReadComment(start);
    // substr clamps at the end of the input, so short input just fails the comparisons.
    // "<!DOCTYPE" matches in any case, and its data starts after those nine bytes.
    if (EqualFold(in_.substr(start + 2, 7), "doctype")) return ReadDoctype(start, start + 9);
    // CDATA sections count only in foreign content, which this tokenizer
    // does not track, so they are bogus comments like any other "<!".
    return ReadBogusComment(start, start + 2);
  }
  // "<?xml ...?>" becomes a comment whose data keeps the '?', because it starts at start + 1.
  return ReadBogusComment(start, start + 1);  // "<?"
}

bool HtmlTokenizer::ReadTag(std::size_t start, bool end_tag) {
  const std::size_t n = in_.size();
  std::size_t p = start + (end_tag ? 2 : 1);
  const std::size_t name_begin = p;
  std::uint8_t seen = 0;
  // seen collects the classes of the name's bytes, which tells NameSlice whether any of them needs
  // lowering.
  while (p < n) {
    const std::uint8_t k = kNameClass[static_cast<unsigned char>(in_[p])];
    if (k & kEndsTagName) break;
    seen |= k;
    ++p;
  }
  // A tag cut off by the end of the input yields no token and consumes the rest; every
  // end-of-input check below does the same.
  if (p >= n) {
    pos_ = n;
    return false;
  }
  const Slice name = NameSlice(name_begin, p, (seen & kNeedsLowering) == 0);
  bool self_closing = false;
  for (;;) {
    while (p < n && IsTagSpace(in_[p])) ++p;
    if (p >= n) {
      pos_ = n;
      return false;
    }
    if (in_[p] == '>') {
      ++p;
      break;
    }
    if (in_[p] == '/') {
      ++p;
      if (p < n && in_[p] == '>') {
        self_closing = true;
        ++p;
        break;
      }
      continue;  // a stray '/' inside the tag is ignored
    }
    const std::size_t attr_begin = p;
    std::uint8_t attr_seen = 0;
    // Example: "<a =x>" has an attribute named "=x" with an empty value.
    if (in_[p] == '=') ++p;  // a name may start with '='
    while (p < n) {
      const std::uint8_t k = kNameClass[static_cast<unsigned char>(in_[p])];
      if (k & kEndsAttributeName) break;
      attr_seen |= k;
      ++p;
    }
    const std::size_t attr_end = p;
    while (p < n && IsTagSpace(in_[p])) ++p;
    if (p >= n) {
      pos_ = n;
      return false;
    }
    // Without '=' the value is empty: "<input disabled>" gives disabled the value "".
    std::size_t value_begin = p;
    std::size_t value_end = p;
    if (in_[p] == '=') {
      ++p;
      while (p < n && IsTagSpace(in_[p])) ++p;
      if (p >= n) {
        pos_ = n;
        return false;
      }
      // A quoted value runs to the same quote and may hold '>' and spaces; an unclosed quote drops
      // the tag. An unquoted value stops at a space or '>', so "<a href=b/>" gives the value "b/"
      // and is not self-closing.
      const char quote = in_[p];
      if (quote == '"' || quote == '\'') {
        const std::size_t close = in_.find(quote, p + 1);
        if (close == std::string_view::npos) {
          pos_ = n;
          return false;
        }
        value_begin = p + 1;
        value_end = close;
        p = close + 1;
      } else if (quote != '>') {
        value_begin = p;
        while (p < n && !IsTagSpace(in_[p]) && in_[p] != '>') ++p;
        if (p >= n) {
          pos_ = n;
          return false;
        }
        value_end = p;
      } else {
        // In "<a x=>" x gets an empty value, and the outer loop then reads the '>'.
        value_begin = value_end = p;
      }
    }
    // End tags may carry attributes; they mean nothing and are not kept.
    if (!end_tag) {
      const Slice attr_name = NameSlice(attr_begin, attr_end, (attr_seen & kNeedsLowering) == 0);
      // Every attribute is kept in source order, duplicates included.
      pending_.push_back({attr_name, ValueSlice(value_begin, value_end)});
    }
  }
  pos_ = p;

  token_.type = end_tag ? HtmlTokenType::kEndTag : HtmlTokenType::kStartTag;
  token_.name = View(name);
  token_.self_closing = self_closing;
  // Views are made only now, after scratch_ has stopped growing for this tag. attributes_ is
  // reused across tags, so the token's list is valid until the next call.
  attributes_.clear();
  for (const PendingAttribute& a : pending_) attributes_.push_back({View(a.name), View(a.value)});
  token_.attributes = attributes_;

  if (!end_tag) {
    // The element decides how its content is read, with or without "/>".
    const std::string_view tag = token_.name;
    // Every such name is 3 to 9 letters long; most tags are shorter or longer.
    if (tag.size() >= 3 && tag.size() <= 9) {
      if (tag == "style" || tag == "xmp" || tag == "iframe" || tag == "noembed" ||
          tag == "noframes" || tag == "noscript") {
        mode_ = Mode::kRawtext;
      } else if (tag == "textarea" || tag == "title") {
        mode_ = Mode::kRcdata;
      } else if (tag == "script") {
        mode_ = Mode::kScriptData;
      } else if (tag == "plaintext") {
        mode_ = Mode::kPlaintext;
      }
      // raw_tag_ keeps the lowered name, which the raw-text scan then looks for as its end tag.
      if (mode_ != Mode::kData) raw_tag_.assign(tag);
    }
  }
  return Finish(start);
}

bool HtmlTokenizer::ReadComment(std::size_t start) {
  const std::size_t n = in_.size();
  const std::size_t data_begin = start + 4;  // after "<!--"
  std::size_t data_end = n;
  std::size_t after = n;
  // "<!-->" and "<!--->" are complete, empty comments.
  if (data_begin < n && in_[data_begin] == '>') {
    data_end = data_begin;
    after = data_begin + 1;
  } else if (in_.substr(data_begin, 2) == "->") {
    data_end = data_begin;
    after = data_begin + 2;
  } else {
    bool closed = false;
    // Matches may overlap: in "<!--x--->" the first "--" is followed by '-' and the next by '>',
    // so the data is "x-".
    for (std::size_t q = in_.find("--", data_begin); q != std::string_view::npos;
         q = in_.find("--", q + 1)) {
      if (q + 2 < n && in_[q + 2] == '>') {
        data_end = q;
        after = q + 3;
        closed = true;
        break;
      }
      if (q + 3 < n && in_[q + 2] == '!' && in_[q + 3] == '>') {
        data_end = q;
        after = q + 4;
        closed = true;
        break;
      }
    }
    if (!closed) {
      // At the end of the input the dashes of an unfinished "--!>" are not data.
      std::string_view tail = in_.substr(data_begin);
      // Example: "<!--abc--" at the end of the input gives the data "abc".
      if (tail.ends_with("--!")) {
        data_end -= 3;
      } else if (tail.ends_with("--")) {
        data_end -= 2;
      } else if (tail.ends_with("-")) {
        data_end -= 1;
      }
    }
  }
  token_.type = HtmlTokenType::kComment;
  std::string_view data = in_.substr(data_begin, data_end - data_begin);
  // Comments keep '&' as written; only NUL is replaced.
  if (NeedsDecoding(data, false, true)) {
    AppendDecoded(data, false, false, true, scratch_);
    token_.data = scratch_;
  } else {
    token_.data = data;
  }
  pos_ = after;
  return Finish(start);
}

// The data runs to the next '>' or the end of the input, with no "--" rules.
bool HtmlTokenizer::ReadBogusComment(std::size_t start, std::size_t data_begin) {
  const std::size_t close = in_.find('>', data_begin);
  const std::size_t data_end = close == std::string_view::npos ? in_.size() : close;
  token_.type = HtmlTokenType::kComment;
  std::string_view data = in_.substr(data_begin, data_end - data_begin);
  if (NeedsDecoding(data, false, true)) {
    AppendDecoded(data, false, false, true, scratch_);
    token_.data = scratch_;
  } else {
    token_.data = data;
  }
  pos_ = close == std::string_view::npos ? in_.size() : close + 1;
  return Finish(start);
}

bool HtmlTokenizer::ReadDoctype(std::size_t start, std::size_t data_begin) {
  const std::size_t close = in_.find('>', data_begin);
  const std::size_t data_end = close == std::string_view::npos ? in_.size() : close;
  // Example: "<!DOCTYPE HTML PUBLIC>" gives the data "HTML PUBLIC" and the name "html".
  std::string_view data = TrimSpace(in_.substr(data_begin, data_end - data_begin));
  AppendDecoded(data, false, false, true, scratch_);
  std::string_view text = scratch_;
  const std::size_t name_len =
      std::find_if(text.begin(), text.end(), [](char c) { return IsTagSpace(c); }) - text.begin();
  scratch_.append(ToLower(text.substr(0, name_len)));
  // The view is taken again because the append may have moved scratch_'s buffer. The decoded data
  // is the front of scratch_, and the lowered name is its last name_len bytes.
  text = scratch_;
  token_.type = HtmlTokenType::kDoctype;
  token_.data = text.substr(0, text.size() - name_len);
  token_.name = text.substr(text.size() - name_len);
  pos_ = close == std::string_view::npos ? in_.size() : close + 1;
  return Finish(start);
}

bool HtmlTokenizer::NextInRawText(std::size_t start) {
  std::size_t end = in_.size();
  // Script data needs the escape-aware scan. Plaintext has no end tag, so it runs to the end of
  // the input and keeps its mode.
  if (mode_ == Mode::kScriptData) {
    end = FindScriptEnd(start);
  } else if (mode_ != Mode::kPlaintext) {
    end = FindRawTextEnd(start);
  }
  const bool rcdata = mode_ == Mode::kRcdata;
  // Without a matching end tag, the rest of the input is this element's text.
  if (end == std::string_view::npos) {
    end = in_.size();
  } else if (mode_ != Mode::kPlaintext) {
    mode_ = Mode::kData;  // the end tag comes next
  }
  // An empty text yields no token. mode_ is already back to data, so the next round reads the end
  // tag.
  if (end == start) {
    pos_ = end;
    return false;
  }
  // Only textarea and title content decodes references; every raw mode replaces NUL.
  return EmitText(start, end, rcdata, true);
}

bool HtmlTokenizer::IsEndTagOf(std::size_t at, std::string_view name) const {
  // A byte must follow the name, so "</style" at the very end of the input is not an end tag.
  // EqualFold makes "</STYLE>" match.
  const std::size_t after = at + 2 + name.size();
  return after < in_.size() && in_[at] == '<' && in_[at + 1] == '/' &&
         EqualFold(in_.substr(at + 2, name.size()), name) && EndsTagName(in_[after]);
}

std::size_t HtmlTokenizer::FindRawTextEnd(std::size_t from) const {
  for (std::size_t p = in_.find("</", from); p != std::string_view::npos;
       p = in_.find("</", p + 2)) {
    if (IsEndTagOf(p, raw_tag_)) return p;
  }
  return std::string_view::npos;
}

// Script text ends at the first "</script" that is not inside a "<!--"
// section which itself opened a "<script" (the double-escaped state).
std::size_t HtmlTokenizer::FindScriptEnd(std::size_t from) const {
  // The Dash and DashDash states count the dashes of a "-->" that would close an escaped or
  // double-escaped section.
  enum State { kNormal, kEscaped, kEscapedDash, kEscapedDashDash, kDouble, kDoubleDash, kDoubleDashDash };
  constexpr std::string_view kScript = "script";
  const std::size_t n = in_.size();
  auto opens_script = [&](std::size_t at) {
    const std::size_t after = at + 1 + kScript.size();
    return after < n && EqualFold(in_.substr(at + 1, kScript.size()), kScript) &&
           EndsTagName(in_[after]);
  };
  State state = kNormal;
  std::size_t p = from;
  while (p < n) {
    const char c = in_[p];
    switch (state) {
      case kNormal:
        if (c == '<') {
          if (IsEndTagOf(p, kScript)) return p;
          // Entering at DashDash means "<!-->" closes at once.
          if (in_.substr(p + 1, 3) == "!--") {
            state = kEscapedDashDash;
            p += 4;
            continue;
          }
        }
        break;
      case kEscaped:
      case kEscapedDash:
      case kEscapedDashDash:
        if (c == '-') {
          state = state == kEscaped ? kEscapedDash : kEscapedDashDash;
        } else if (c == '<') {
          if (IsEndTagOf(p, kScript)) return p;
          state = kEscaped;
          // Example: in "<!--<script>x</script>--></script>", the inner "</script" only returns to
          // the escaped state, "-->" returns to normal, and the last "</script" is the end.
          if (opens_script(p)) {
            state = kDouble;
            p += 2 + kScript.size();
            continue;
          }
        } else if (c == '>' && state == kEscapedDashDash) {
          state = kNormal;
        } else {
          state = kEscaped;
        }
        break;
      case kDouble:
      case kDoubleDash:
      case kDoubleDashDash:
        if (c == '-') {
          state = state == kDouble ? kDoubleDash : kDoubleDashDash;
        } else if (c == '<') {
          state = kDouble;
          if (IsEndTagOf(p, kScript)) {
            state = kEscaped;
            // The whole "</script" is skipped, so its bytes are not read again in the escaped
            // state.
            p += 3 + kScript.size();
            continue;
          }
        } else if (c == '>' && state == kDoubleDashDash) {
          state = kNormal;
        } else {
          state = kDouble;
        }
        break;
    }
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace qp
