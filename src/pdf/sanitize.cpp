#include "pdf/sanitize.hpp"

#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/html_tokenizer.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qp::pdf {
namespace {

// ---------------------------------------------------------------------------
// White space as Unicode defines it: the URL rules and the blank-input test
// trim it, so that a no-break space cannot hide a scheme.

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point whose encoding starts at s[0], and its length; length 0 for
// a byte that does not start a valid sequence.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  if (b(0) < 0x80) return {b(0), 1};
  std::size_t len = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return {0, 0};
  char32_t cp = b(0) & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, len};
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  for (;;) {
    auto [cp, len] = DecodeUtf8(s);
    if (len == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  for (;;) {
    std::size_t start = s.size();
    // Step back over at most three continuation bytes to the lead byte.
    while (start > 0 && s.size() - start < 4) {
      --start;
      if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    auto [cp, len] = DecodeUtf8(s.substr(start));
    if (len == 0 || start + len != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// ---------------------------------------------------------------------------
// URLs. Boost.URL parses strict RFC 3986, while documents carry URLs the way
// browsers accept them, with '|', '^', braces or non-ASCII letters left bare.
// Such bytes are percent-encoded before parsing; what the RFC would also
// refuse after that (bad %-escapes, bad hosts, a colon in the first segment
// of a relative path) is refused.

bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool IsAsciiAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Characters that may stand bare in a path, query or fragment ('%' is
// checked on its own).
constexpr std::array<bool, 256> kUrlCodePoint = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/?")) t[c] = true;
  return t;
}();

void AppendPercentEncoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Writes `url` into `out` with the bytes outside the URL code points
// percent-encoded. False for control characters, malformed %-escapes and
// escaped ASCII in a host name (a host may only escape non-ASCII bytes).
bool EncodeForParsing(std::string_view url, std::string& out) {
  const std::size_t n = url.size();
  std::size_t hier = 0;  // where the part after "scheme:" begins
  if (n > 0 && IsAsciiAlpha(url[0])) {
    std::size_t i = 1;
    while (i < n && (IsAsciiAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                     url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    if (i < n && url[i] == ':') hier = i + 1;
  }
  std::size_t host_begin = std::string_view::npos;
  std::size_t authority_end = std::string_view::npos;
  if (url.substr(hier, 2) == "//") {
    const std::size_t authority = hier + 2;
    authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = n;
    const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    host_begin = at == std::string_view::npos ? authority : authority + at + 1;
  }
  const std::size_t fragment = url.find('#');

  out.clear();
  out.reserve(n + n / 8);
  const std::size_t authority_begin = authority_end == std::string_view::npos ? n : hier + 2;
  for (std::size_t i = 0; i < n;) {
    const bool in_authority = i >= authority_begin && i < authority_end;
    if (!in_authority) {
      // Most of a URL (all of a Base64 body) needs no change: copy it in runs.
      const std::size_t stop = i < authority_begin ? authority_begin : n;
      std::size_t j = i;
      while (j < stop && kUrlCodePoint[static_cast<unsigned char>(url[j])]) ++j;
      if (j > i) {
        out.append(url.substr(i, j - i));
        i = j;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const bool in_host = in_authority && i >= host_begin;
    if (c == '%') {
      if (i + 2 >= n || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) return false;
      if (in_host && HexValue(url[i + 1]) < 8) return false;
      out.append(url.substr(i, 3));
      i += 3;
      continue;
    }
    if (in_authority) {
      // Userinfo, host and port are left to the parser, which refuses what
      // does not belong there; only a host may carry non-ASCII (escaped).
      if (c >= 0x80 && in_host) {
        AppendPercentEncoded(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (c == '#' && i == fragment) {
      out.push_back('#');
    } else {
      AppendPercentEncoded(out, c);
    }
    ++i;
  }
  return true;
}

bool IsBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i + pad < s.size(); ++i) {
    const char c = s[i];
    if (!(IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '/')) return false;
  }
  return true;
}

// "image/<type>;base64," followed by standard Base64 with padding.
bool IsImageDataPath(std::string_view path) {
  constexpr std::string_view kImage = "image/";
  constexpr std::string_view kBase64 = ";base64,";
  if (!path.starts_with(kImage)) return false;
  path.remove_prefix(kImage.size());
  for (std::string_view type : {"gif", "jpeg", "png", "svg+xml", "webp"}) {
    if (path.starts_with(type) && path.substr(type.size()).starts_with(kBase64)) {
      return IsBase64(path.substr(type.size() + kBase64.size()));
    }
  }
  return false;
}

// The URL to write back, or nothing when the value is refused.
std::optional<std::string> CheckURL(std::string_view value) {
  std::string_view url = TrimUnicodeSpace(value);
  std::string joined;
  if (url.find_first_of(" \t\n") != std::string_view::npos) {
    if (!url.starts_with("data:")) return std::nullopt;
    // Base64 bodies are often wrapped over several lines.
    const std::size_t comma = url.find(',');
    if (comma != std::string_view::npos && url.substr(0, comma).ends_with(";base64")) {
      joined.reserve(url.size());
      joined.append(url.substr(0, comma + 1));
      std::string_view body = url.substr(comma + 1);
      for (std::size_t i = 0; i < body.size();) {
        const std::size_t brk = std::min(body.find_first_of("\r\n", i), body.size());
        joined.append(body.substr(i, brk - i));
        i = brk + 1;
      }
      url = joined;
    }
  }
  std::string encoded;
  if (!EncodeForParsing(url, encoded)) return std::nullopt;
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // The parser ends an authority where its grammar stops ("x:80a/" reads as
  // port 80 and path "a/"); RFC 3986 ends it only at '/', '?' or '#'.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return std::nullopt;
  }

  // The parsed form is written back as the parser holds it, with two changes
  // a serialiser makes: the scheme in lower case and no empty fragment. It is
  // never normalised further (letter case and dot segments stay).
  std::size_t scheme_len = 0;
  if (u.has_scheme()) {
    const std::string scheme = ToLower(u.scheme());
    if (scheme == "data") {
      if (u.has_authority() || u.has_query() || u.has_fragment() || !IsImageDataPath(u.encoded_path())) {
        return std::nullopt;
      }
    } else if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      return std::nullopt;
    }
    scheme_len = scheme.size();
  }
  const bool empty_fragment = u.has_fragment() && u.encoded_fragment().empty();
  for (std::size_t i = 0; i < scheme_len; ++i) {
    if (encoded[i] >= 'A' && encoded[i] <= 'Z') encoded[i] = static_cast<char>(encoded[i] + ('a' - 'A'));
  }
  if (empty_fragment) encoded.pop_back();  // the fragment is last, so this is its '#'
  if (scheme_len == 0 && encoded.empty()) return std::nullopt;
  return encoded;
}

// ---------------------------------------------------------------------------
// The policy.

enum class Rule : std::uint8_t {
  kAny,
  kTextDirection,
  kLanguage,
  kIdentifier,
  kParagraph,
  kCellAlign,
  kVerticalAlign,
  kImageAlign,
  kWholeNumber,
  kDecimal,
  kNumberOrPercent,
  kListMarker,
  kTokenList,
  kDateTime,
  kScope,
  kOpenFlag,
  kMapName,
  kMapReference,
  kCoordinates,
  kAreaShape,
  kNowrap,
  kCount
};

// Rules without ^ and $ only ask for a match somewhere in the value.
constexpr std::array<std::string_view, static_cast<std::size_t>(Rule::kCount)> kRulePatterns = {
    "",
    R"((?i)^(rtl|ltr)$)",
    R"([a-zA-Z]{2,20})",
    R"([a-zA-Z0-9\:\-_\.]+)",
    R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*$)",
    R"((?i)^(center|justify|left|right|char)$)",
    R"((?i)^(baseline|bottom|middle|top)$)",
    R"((?i)^(left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom)$)",
    R"(^[0-9]+$)",
    R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$)",
    R"(^[0-9]+[%]?$)",
    R"((?i)^(circle|disc|square|a|A|i|I|1)$)",
    R"(^([\s\p{L}\p{N}_-]+)$)",
    R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2}([ T][0-9]{2}(:[0-9]{2}){1,2}(.[0-9]{1,6})?Z?([\+-][0-9]{2}:[0-9]{2})?)?)?)?$)",
    R"((?i)(?:row|col)(?:group)?)",
    R"((?i)^(|open)$)",
    R"(^([\p{L}\p{N}_-]+)$)",
    R"((?i)^#[\p{L}\p{N}_-]+$)",
    R"(^([0-9]+,)+[0-9]+$)",
    R"((?i)^(default|circle|rect|poly)$)",
    R"((?i)|nowrap)",
};

struct AttributePolicy {
  std::string_view name;
  Rule rule = Rule::kAny;
  bool url = false;  // the value must then also pass the URL rules
};

struct ElementPolicy {
  std::string_view name;
  bool kept_without_attributes = true;
  bool link = false;  // gets rel="nofollow" once it has an href
  std::vector<AttributePolicy> attributes;

  const AttributePolicy* Find(std::string_view attribute) const {
    for (const AttributePolicy& a : attributes) {
      // Most names are 5 letters long (class, style, width, align): look at
      // the first letter before comparing the rest.
      if (a.name.size() == attribute.size() && a.name[0] == attribute[0] && a.name == attribute) return &a;
    }
    return nullptr;
  }
};

const std::array<AttributePolicy, 4> kGlobalAttributes = {{
    {"dir", Rule::kTextDirection},
    {"lang", Rule::kLanguage},
    {"id", Rule::kIdentifier},
    {"title", Rule::kParagraph},
}};

// These lose their content along with their tags. frame is left out: it is
// void, so its tag has no content and no end tag that would ever stop the
// dropping.
bool DropsContent(std::string_view element) {
  for (std::string_view e : {"frameset", "iframe", "noembed", "noframes", "noscript", "nostyle",
                             "object", "script", "title"}) {
    if (e == element) return true;
  }
  return false;
}

// The elements whose content the tokenizer reads as raw text even after
// "<x/>", so a self-closing tag of them still starts content to drop.
bool StartsRawText(std::string_view element) {
  for (std::string_view e : {"iframe", "noembed", "noframes", "noscript", "script", "title"}) {
    if (e == element) return true;
  }
  return false;
}

std::vector<ElementPolicy> BuildElements() {
  using A = AttributePolicy;
  const A kClass{"class"};
  const A kStyle{"style"};
  const A kWidth{"width", Rule::kNumberOrPercent};
  const A kHeight{"height", Rule::kNumberOrPercent};
  const A kAlign{"align", Rule::kCellAlign};
  const A kVAlign{"valign", Rule::kVerticalAlign};
  std::vector<ElementPolicy> elements;
  auto add = [&](std::initializer_list<std::string_view> names, bool kept,
                 std::vector<A> attributes) {
    for (std::string_view name : names) elements.push_back({name, kept, false, attributes});
  };

  add({"div", "span", "p", "h1", "h2", "h3", "h4", "h5", "h6", "caption", "dl", "dt", "dd",
       "strong", "em", "b", "i", "u", "small", "sub", "sup", "br", "hr", "pre", "code", "section",
       "article", "header", "footer", "nav", "aside", "figure", "figcaption"},
      true, {kClass, kStyle});
  add({"main"}, false, {kClass, kStyle});
  add({"blockquote"}, true, {{"cite", Rule::kAny, true}, kClass, kStyle});
  add({"a"}, false, {{"href", Rule::kAny, true}, kClass, kStyle});
  add({"img"}, false,
      {{"src", Rule::kAny, true}, {"alt", Rule::kParagraph}, {"align", Rule::kImageAlign}, kWidth,
       kHeight, {"usemap", Rule::kMapReference}, kClass, kStyle});
  add({"table"}, true, {kWidth, kHeight, {"summary", Rule::kParagraph}, kClass, kStyle});
  add({"thead", "tbody", "tfoot", "tr"}, true, {kAlign, kVAlign, kClass, kStyle});
  add({"td", "th"}, true,
      {{"abbr", Rule::kParagraph}, kAlign, kVAlign, {"colspan", Rule::kWholeNumber},
       {"rowspan", Rule::kWholeNumber}, {"headers", Rule::kTokenList}, kWidth, kHeight,
       {"scope", Rule::kScope}, {"nowrap", Rule::kNowrap}, kClass, kStyle});
  add({"col", "colgroup"}, true,
      {kAlign, kVAlign, {"span", Rule::kWholeNumber}, kWidth, kHeight, kClass, kStyle});
  add({"ul", "ol"}, true, {{"type", Rule::kListMarker}, kClass, kStyle});
  add({"li"}, true, {{"type", Rule::kListMarker}, {"value", Rule::kWholeNumber}, kClass, kStyle});
  // The code elements stay even when bare: every attribute has a default, and
  // "<qr-code>text</qr-code>" asks for a code, not for its text.
  add({"qr-code"}, true,
      {{"width"}, {"height"}, {"foreground"}, {"background"}, {"show-text"}, kClass, kStyle});
  add({"bar-code"}, true,
      {{"width"}, {"height"}, {"foreground"}, {"background"}, {"show-text"}, {"type"}, kClass,
       kStyle});
  add({"style", "abbr", "acronym", "cite", "dfn", "mark", "s", "samp", "var", "strike", "tt",
       "hgroup", "summary", "wbr", "rp", "rt", "ruby"},
      true, {});
  add({"bdi"}, true, {{"dir", Rule::kTextDirection}});
  add({"bdo"}, false, {{"dir", Rule::kTextDirection}});
  add({"details"}, true, {{"open", Rule::kOpenFlag}});
  add({"q"}, true, {{"cite", Rule::kAny, true}});
  add({"time"}, true, {{"datetime", Rule::kDateTime}});
  add({"del", "ins"}, true, {{"cite", Rule::kParagraph, true}, {"datetime", Rule::kDateTime}});
  add({"map"}, false, {{"name", Rule::kMapName}});
  add({"area"}, false,
      {{"alt", Rule::kParagraph}, {"coords", Rule::kCoordinates}, {"href", Rule::kAny, true},
       {"rel", Rule::kTokenList}, {"shape", Rule::kAreaShape}});
  const Rule kNum = Rule::kDecimal;
  add({"meter"}, false,
      {{"value", kNum}, {"min", kNum}, {"max", kNum}, {"low", kNum}, {"high", kNum},
       {"optimum", kNum}});
  add({"progress"}, false, {{"value", kNum}, {"max", kNum}});

  for (ElementPolicy& e : elements) e.link = e.name == "a" || e.name == "area";
  return elements;
}

struct KeptAttribute {
  std::string_view name;
  std::string_view value;
  // When the value was rewritten it lives in the scratch text at this offset.
  std::size_t rewritten_at = std::string::npos;
  std::size_t rewritten_len = 0;
};

// Escapes the five characters that could end a text or an attribute value.
// A carriage return (only a reference such as "&#13;" can produce one) is
// escaped too: written bare, the reader would turn it into a line feed.
// NUL is dropped: browsers ignore it in text anyway.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'\r\0", 7)) t[c] = true;
  return t;
}();

// The first byte at or after `from` that needs escaping, or s.size(): the
// bytes of kNeedsEscape, also in the vector scan below. Text
// is most of a document and rarely needs any: look at 16 bytes at a time.
std::size_t FindNeedsEscape(std::string_view s, std::size_t from) {
  std::size_t j = from;
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), nul = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8('\r');
  for (; j + 16 <= s.size(); j += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + j));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, amp), _mm_cmpeq_epi8(b, lt)), _mm_cmpeq_epi8(b, gt)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, dq), _mm_cmpeq_epi8(b, sq)),
                     _mm_or_si128(_mm_cmpeq_epi8(b, nul), _mm_cmpeq_epi8(b, cr))));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return j + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (j < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[j])]) ++j;
  return j;
}

void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = FindNeedsEscape(s, i);
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    switch (s[j]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      case '\r': out.append("&#13;"); break;
      default: break;  // NUL
    }
    i = j + 1;
  }
}

}  // namespace

struct Sanitizer::Policy {
  std::size_t max_token_size = 0;
  std::array<std::unique_ptr<RE2>, static_cast<std::size_t>(Rule::kCount)> rules;
  std::vector<ElementPolicy> elements;
  // Elements by the first letter of their name: every tag of a document is
  // looked up, and a short list with a length check beats hashing the name.
  std::array<std::vector<const ElementPolicy*>, 128> by_first_letter;

  explicit Policy(const SanitizerOptions& options) : max_token_size(options.max_token_size) {
    for (std::size_t i = 1; i < kRulePatterns.size(); ++i) {
      rules[i] = std::make_unique<RE2>(kRulePatterns[i], RE2::Quiet);
      if (!rules[i]->ok()) throw std::logic_error("bad sanitizer rule: " + rules[i]->error());
    }
    elements = BuildElements();
    for (const ElementPolicy& e : elements) {
      by_first_letter[static_cast<unsigned char>(e.name[0]) & 0x7F].push_back(&e);
    }
  }

  const ElementPolicy* Find(std::string_view element) const {
    if (element.empty() || static_cast<unsigned char>(element[0]) >= 128) return nullptr;
    for (const ElementPolicy* e : by_first_letter[static_cast<unsigned char>(element[0])]) {
      if (e->name.size() == element.size() && e->name == element) return e;
    }
    return nullptr;
  }

  bool Passes(Rule rule, std::string_view value) const {
    if (rule == Rule::kAny) return true;
    return RE2::PartialMatch(value, *rules[static_cast<std::size_t>(rule)]);
  }

  // Fills `kept` with the attributes that survive, in input order; rewritten
  // values go to `scratch`.
  void FilterAttributes(const ElementPolicy& element, std::span<const HtmlAttribute> attributes,
                        std::vector<KeptAttribute>& kept, std::string& scratch) const {
    kept.clear();
    scratch.clear();
    bool has_href = false;
    for (const HtmlAttribute& a : attributes) {
      if (const AttributePolicy* p = element.Find(a.name); p != nullptr && Passes(p->rule, a.value)) {
        if (!p->url) {
          kept.push_back({p->name, a.value});
          continue;
        }
        std::optional<std::string> url = CheckURL(a.value);
        if (!url) continue;
        kept.push_back({p->name, {}, scratch.size(), url->size()});
        scratch.append(*url);
        has_href = has_href || p->name == "href";
        continue;
      }
      for (const AttributePolicy& g : kGlobalAttributes) {
        if (g.name == a.name && Passes(g.rule, a.value)) kept.push_back({g.name, a.value});
      }
    }
    if (element.link && has_href) {
      bool has_rel = false;
      for (KeptAttribute& k : kept) {
        if (k.name != "rel") continue;
        has_rel = true;
        if (k.value.find("nofollow") != std::string_view::npos) continue;
        k.rewritten_at = scratch.size();
        scratch.append(k.value).append(" nofollow");
        k.rewritten_len = scratch.size() - k.rewritten_at;
      }
      if (!has_rel) kept.push_back({"rel", "nofollow"});
    }
    for (KeptAttribute& k : kept) {
      if (k.rewritten_at != std::string::npos) {
        k.value = std::string_view(scratch).substr(k.rewritten_at, k.rewritten_len);
      }
    }
  }
};

Sanitizer::Sanitizer(SanitizerOptions options) : policy_(std::make_unique<Policy>(options)) {}
Sanitizer::~Sanitizer() = default;
Sanitizer::Sanitizer(Sanitizer&&) noexcept = default;
Sanitizer& Sanitizer::operator=(Sanitizer&&) noexcept = default;

std::string Sanitizer::Sanitize(std::string_view html) const {
  if (TrimUnicodeSpace(html).empty()) return std::string(html);
  const Policy& policy = *policy_;
  // A browser decodes a document before it tokenizes it, turning malformed
  // UTF-8 into U+FFFD; the tokenizer must read the same characters. Passed
  // through, such bytes would also reach the browser as they are, and a
  // DevTools message holding them goes unanswered.
  std::string repaired;
  if (!IsValidUtf8(html)) {
    repaired = ToValidUtf8(html);
    html = repaired;
  }

  std::string out;
  out.reserve(html.size() + html.size() / 8 + 64);
  HtmlTokenizer tokenizer(html, {.max_token_size = policy.max_token_size});
  std::vector<std::string_view> end_tags_to_drop;  // names owned by the policy
  std::vector<KeptAttribute> kept;
  std::string scratch;
  int dropping = 0;       // depth of content-dropping elements
  bool in_style = false;  // the text being read is the raw text of a style element

  while (tokenizer.Next()) {
    const HtmlToken& token = tokenizer.token();
    switch (token.type) {
      case HtmlTokenType::kDoctype:
      case HtmlTokenType::kComment:
        break;

      case HtmlTokenType::kStartTag: {
        // "<style/>" starts raw text as well: the slash does not close a
        // non-void element, neither here nor in the browser.
        if (!token.self_closing || token.name == "style") in_style = token.name == "style";
        const ElementPolicy* element = policy.Find(token.name);
        if (element == nullptr) {
          if (DropsContent(token.name) && (!token.self_closing || StartsRawText(token.name))) {
            ++dropping;
          }
          break;
        }
        policy.FilterAttributes(*element, token.attributes, kept, scratch);
        if (kept.empty() && !element->kept_without_attributes) {
          if (!token.self_closing) end_tags_to_drop.push_back(element->name);
          break;
        }
        if (dropping > 0) break;
        out.push_back('<');
        out.append(element->name);
        for (const KeptAttribute& k : kept) {
          out.push_back(' ');
          out.append(k.name);
          out.append("=\"");
          AppendEscaped(out, k.value);
          out.push_back('"');
        }
        out.append(token.self_closing ? "/>" : ">");
        break;
      }

      case HtmlTokenType::kEndTag: {
        if (token.name == "style") in_style = false;
        if (!end_tags_to_drop.empty() && end_tags_to_drop.back() == token.name) {
          end_tags_to_drop.pop_back();
          break;
        }
        const ElementPolicy* element = policy.Find(token.name);
        if (element == nullptr) {
          // A stray end tag must not unbalance the count of open ones.
          if (dropping > 0 && DropsContent(token.name)) --dropping;
          break;
        }
        if (dropping > 0) break;
        out.append("</").append(element->name).push_back('>');
        break;
      }

      case HtmlTokenType::kText:
        if (dropping > 0) break;
        if (in_style) {
          out.append(token.data);
        } else {
          AppendEscaped(out, token.data);
        }
        break;
    }
  }
  if (tokenizer.failed()) return {};
  return out;
}

Sanitizer newSanitizer() { return Sanitizer(); }

Result<void> ValidateCSS(std::string_view css) {
  // Browsers end a style element at "</style" in any ASCII letter case.
  constexpr std::string_view kClose = "</style";
  for (std::size_t p = css.find("</"); p != std::string_view::npos; p = css.find("</", p + 2)) {
    if (EqualFold(css.substr(p, kClose.size()), kClose)) {
      return Error::Wrapping(ErrInvalidRequest().text() + ": css must not contain </style",
                             ErrInvalidRequest());
    }
  }
  return {};
}

}  // namespace qp::pdf
