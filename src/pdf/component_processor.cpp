/*
 * Rewrites markup so that qr-code and bar-code elements become img elements carrying an SVG data
 * URL, and img sources listed in the replacement table take their stored value.
 * MayNeedComponentProcessing is a cheap byte scan that callers run first. ProcessComponentsWith
 * parses with Gumbo, passes a Rewriter to the serialiser as its element callback, and writes the
 * result back as a whole document or as fragment children. One Rewriter lives per call and keeps
 * the running byte count of drawn pictures, so the picture budget applies per call.
 * parseCSSToPixels turns width and height attributes into pixel sizes for the renderer and for the
 * PictureBox check.
 */
#include "pdf/component_processor.hpp"

#include <gumbo.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "pdf/barcodes/barcodes.hpp"
#include "pdf/html_parse.hpp"
#include "pdf/html_serializer.hpp"

namespace qp::pdf {

namespace {

constexpr std::string_view kQRElement = "qr-code";
constexpr std::string_view kBarcodeElement = "bar-code";
constexpr std::string_view kImageElement = "img";
constexpr std::string_view kDefaultBarcodeType = "code128";
constexpr std::string_view kSVGDataURLPrefix = "data:image/svg+xml;base64,";
constexpr std::string_view kStyleStart = "display:inline-block;";
constexpr std::string_view kQRDefaultSide = "3cm";
constexpr std::string_view kBarcodeDefaultWidth = "6cm";
constexpr std::string_view kBarcodeDefaultHeight = "2cm";

// Length in bytes of the Unicode white space character at the start of `s`,
// or 0. Markup text often carries no-break spaces around the data.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Strips whole white space characters from both ends. The back is tested by taking the last one,
// two and three bytes and asking LeadingSpace whether they are exactly one space. For a trailing
// no-break space (C2 A0), the one-byte suffix A0 gives 0 and the two-byte suffix gives 2, so two
// bytes go.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (!s.empty()) {
    std::size_t n = 0;
    // Shorter suffixes are tried first. A one-byte ASCII space can never be the tail of a
    // multi-byte character, since UTF-8 continuation bytes are 0x80 or above.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (LeadingSpace(s.substr(s.size() - len)) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

const GumboElement& Element(const GumboNode& node) { return node.v.element; }

// The value of the first attribute called `name`, or the empty text.
std::string_view getAttr(const GumboNode& element, std::string_view name) {
  const GumboVector& attrs = Element(element).attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->name != nullptr && name == a->name) return a->value ? a->value : "";
  }
  return "";
}

// The element's own text: its direct text children, joined and trimmed.
std::string getElementText(const GumboNode& element) {
  // Text inside nested elements is not collected: <qr-code><b>x</b></qr-code> yields empty text,
  // and the element is left alone.
  std::string text;
  const GumboVector& kids = Element(element).children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
    if ((kid->type == GUMBO_NODE_TEXT || kid->type == GUMBO_NODE_WHITESPACE ||
         kid->type == GUMBO_NODE_CDATA) &&
        kid->v.text.text != nullptr) {
      text += kid->v.text.text;
    }
  }
  return std::string(TrimUnicodeSpace(text));
}

// Decides, element by element, what the serialiser writes instead; a nullopt keeps the element as
// parsed. It holds the caller's table and box and counts the bytes of pictures drawn so far.
class Rewriter {
 public:
  Rewriter(const ImageReplacements* replacements, PictureBox largest)
      : replacements_(replacements), largest_(largest) {}

  std::optional<ElementReplacement> operator()(const GumboNode& node) {
    // Custom elements are unknown to the parser; skip naming every known one.
    const GumboTag tag = Element(node).tag;
    if (tag == GUMBO_TAG_IMG) return replaceImageSrc(node);
    // Other known tags are never rewritten. The code elements are only reached through
    // GUMBO_TAG_UNKNOWN, whose name comes from ElementName.
    if (tag != GUMBO_TAG_UNKNOWN) return std::nullopt;
    const std::string name = ElementName(node);
    if (name == kQRElement) return replaceQRCode(node);
    if (name == kBarcodeElement) return replaceBarcode(node);
    return std::nullopt;
  }

 private:
  std::optional<ElementReplacement> replaceQRCode(const GumboNode& element) {
    const std::string data = getElementText(element);
    // With no direct text there is nothing to encode, so the element stays.
    if (data.empty()) return std::nullopt;
    barcodes::Options options = barcodes::DefaultOptions(barcodes::kQR);
    const std::string_view width = getAttr(element, "width");
    const std::string_view height = getAttr(element, "height");
    SetColours(element, options);
    // Only the exact value "true" turns the caption on; anything else keeps the QR default.
    if (getAttr(element, "show-text") == "true") options.ShowText = true;
    // Width falls back to the renderer default, and height falls back to the parsed width rather
    // than a default height: width="2cm" gives 75 pixels for both.
    options.Width = parseCSSToPixels(width, options.Width);
    options.Height = parseCSSToPixels(height, options.Width);
    // Without a height the code is as high as wide.
    if (!FitsTheBox(!width.empty(), !width.empty() || !height.empty(), options)) return std::nullopt;

    std::optional<std::string> src = Draw(barcodes::kQR, data, options);
    if (!src) return std::nullopt;

    std::string style(kStyleStart);
    AppendSize(style, "width", width.empty() ? kQRDefaultSide : width);
    if (!height.empty()) {
      AppendSize(style, "height", height);
    } else if (width.empty() || width.find('%') != std::string_view::npos) {
      AppendSize(style, "height", kQRDefaultSide);
    } else {
      AppendSize(style, "height", width);  // a square code
    }
    return Replacement(element, std::move(*src), std::move(style));
  }

  std::optional<ElementReplacement> replaceBarcode(const GumboNode& element) {
    const std::string data = getElementText(element);
    if (data.empty()) return std::nullopt;
    const std::string_view type_attr = getAttr(element, "type");
    // Type names are lower-cased, so "QR" and "qr" pick the same symbology; an empty attribute
    // means code128.
    const std::string type = type_attr.empty() ? std::string(kDefaultBarcodeType) : ToLower(type_attr);
    barcodes::Options options = barcodes::DefaultOptions(type);
    SetColours(element, options);
    const std::string_view show_text = getAttr(element, "show-text");
    if (show_text == "true") {
      options.ShowText = true;
    } else if (show_text == "false") {
      options.ShowText = false;
    } else {
      // Without a show-text value of "true" or "false", the caption shows for linear codes and not
      // for the two matrix symbologies.
      options.ShowText = type != barcodes::kQR && type != barcodes::kDataMatrix;
    }
    const std::string_view width = getAttr(element, "width");
    const std::string_view height = getAttr(element, "height");
    options.Width = parseCSSToPixels(width, options.Width);
    options.Height = parseCSSToPixels(height, options.Height);
    // Unlike the QR case, each dimension is checked only when its own attribute was given.
    if (!FitsTheBox(!width.empty(), !height.empty(), options)) return std::nullopt;

    std::optional<std::string> src = Draw(type, data, options);
    if (!src) return std::nullopt;

    std::string style(kStyleStart);
    AppendSize(style, "width", width.empty() ? kBarcodeDefaultWidth : width);
    AppendSize(style, "height", height.empty() ? kBarcodeDefaultHeight : height);
    return Replacement(element, std::move(*src), std::move(style));
  }

  std::optional<ElementReplacement> replaceImageSrc(const GumboNode& element) {
    // With no table, or an empty one, images are left untouched and their attributes are not
    // copied.
    if (replacements_ == nullptr || replacements_->empty()) return std::nullopt;
    std::vector<HTMLAttribute> attrs = ElementAttributes(element);
    bool changed = false;
    for (HTMLAttribute& a : attrs) {
      if (a.name != "src") continue;
      // The lookup key is trimmed, but the whole value is replaced. Every src attribute is
      // checked, and the element is rewritten only if at least one matched; all other attributes
      // keep their order.
      auto hit = replacements_->find(std::string(TrimUnicodeSpace(a.value)));
      if (hit == replacements_->end()) continue;
      a.value = hit->second;
      changed = true;
    }
    if (!changed) return std::nullopt;
    return ElementReplacement{std::string(kImageElement), std::move(attrs)};
  }

  static void SetColours(const GumboNode& element, barcodes::Options& options) {
    const std::string_view foreground = getAttr(element, "foreground");
    const std::string_view background = getAttr(element, "background");
    if (!foreground.empty()) options.Foreground = foreground;
    if (!background.empty()) options.Background = background;
  }

  // Whether the sizes the attributes ask for stay within the largest box;
  // the built-in defaults are not held to it.
  bool FitsTheBox(bool width_asked, bool height_asked, const barcodes::Options& options) const {
    // Only a dimension whose attribute was given can fail, and both limits are inclusive.
    if (width_asked && options.Width > largest_.Width) return false;
    return !height_asked || options.Height <= largest_.Height;
  }

  static void AppendSize(std::string& style, std::string_view property, std::string_view value) {
    style += property;
    style += ':';
    style += value;
    style += ';';
  }

  // The picture as a data URL, or nothing when it cannot be drawn or the
  // call has drawn its share already.
  std::optional<std::string> Draw(std::string_view type, std::string_view data,
                                  const barcodes::Options& options) {
    // The budget is checked before drawing, so the picture that crosses kMaxPictureBytes is still
    // returned and only later ones are refused.
    if (picture_bytes_ >= kMaxPictureBytes) return std::nullopt;
    Result<std::string> svg = barcodes::GenerateModuleSVG(type, data, options);
    if (!svg) return std::nullopt;
    std::string src(kSVGDataURLPrefix);
    // The string is grown once to prefix plus encoded length, and the Base64 is written in place
    // after the prefix.
    src.resize(src.size() + Base64EncodedLength(svg->size()));
    Base64EncodeTo(*svg, src.data() + kSVGDataURLPrefix.size());
    // The whole data URL, prefix included, counts toward the budget.
    picture_bytes_ += src.size();
    return src;
  }

  static ElementReplacement Replacement(const GumboNode& element, std::string src,
                                        std::string style) {
    const std::string_view own_style = getAttr(element, "style");
    // The element's own style follows the generated declarations, so its width or height wins:
    // style="width:1cm" overrides the generated width.
    style += own_style;
    ElementReplacement img{std::string(kImageElement), {}};
    img.attributes.push_back({"src", std::move(src)});
    img.attributes.push_back({"style", std::move(style)});
    const std::string_view cls = getAttr(element, "class");
    // Besides src and style, only class is carried over; id and every other attribute of the code
    // element are dropped.
    if (!cls.empty()) img.attributes.push_back({"class", std::string(cls)});
    return img;
  }

  const ImageReplacements* replacements_;
  PictureBox largest_;
  // Bytes of the data URLs returned by Draw so far. It is never reset, so one Rewriter serves one
  // call.
  std::size_t picture_bytes_ = 0;
};

// This is a case-insensitive match at every '<', so "<HTML>", "<html lang=x>" and also "<htmlx"
// count. A match inside a comment or attribute value counts too.
bool MentionsHTMLElement(std::string_view markup) {
  constexpr std::string_view kNeedle = "<html";
  for (std::size_t i = markup.find('<'); i != std::string_view::npos; i = markup.find('<', i + 1)) {
    if (EqualFold(markup.substr(i, kNeedle.size()), kNeedle)) return true;
  }
  return false;
}

// These are CSS absolute units at 96 pixels per inch: 1cm is 96/2.54, 1pt is 96/72 and 1pc is
// 12pt. Any other unit, such as "px", "em" or "%", multiplies by 1.
double UnitFactor(std::string_view unit) {
  if (unit == "cm") return 37.7952755906;
  if (unit == "mm") return 3.7795275591;
  if (unit == "in") return 96;
  if (unit == "pt") return 1.3333333333;
  if (unit == "pc") return 16;
  return 1;
}

}  // namespace

int parseCSSToPixels(std::string_view length, int fallback) {
  if (length.empty()) return fallback;
  const std::string text = ToLower(TrimUnicodeSpace(length));
  std::size_t digits = 0;
  // The leading run of digits and dots is the number. A sign is not accepted, so "-1cm" has no
  // digits and gives fallback.
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
    ++digits;
  }
  if (digits == 0) return fallback;
  const std::string_view number(text.data(), digits);
  const std::string_view unit = std::string_view(text).substr(digits);
  for (char c : unit) {
    // The unit may hold only lower-case letters (after ToLower) or '%': "2 cm" fails on the space,
    // and "1e3" fails on the digit.
    if (!((c >= 'a' && c <= 'z') || c == '%')) return fallback;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::fixed);
  if (end != number.data() + number.size()) return fallback;  // "1.2.3", "."
  if (ec == std::errc::result_out_of_range) {
    // Too many digits after a zero integer part reads as 0; a number too
    // large for a double is no length.
    if (number.substr(0, number.find('.')).find_first_not_of('0') != std::string_view::npos) {
      return fallback;
    }
    value = 0;
  } else if (ec != std::errc()) {
    return fallback;
  }
  // The value is truncated toward zero: "2.5cm" is 94.49 pixels, giving 94, and "0.5px" gives 0.
  const double pixels = std::trunc(value * UnitFactor(unit));
  // This also catches an infinite product from a huge value times a factor; anything at or above
  // INT_MAX clamps instead of overflowing the cast.
  if (!(pixels < static_cast<double>(INT_MAX))) return INT_MAX;
  return static_cast<int>(pixels);
}

namespace {

// True when a case-insensitive search finds `needle` (lower case) in `s`.
// Whether `s` holds `needle` (lower case) in any ASCII letter case. The
// needle's first byte is not a letter, so memchr finds the candidates: this
// runs over every document and must cost little more than a scan.
bool ContainsFolded(std::string_view s, std::string_view needle) {
  const char first = needle.front();
  const std::string_view rest = needle.substr(1);
  // The memchr window ends where a match could still fit, so the substr that follows always has
  // rest.size() bytes.
  for (size_t i = 0; i + needle.size() <= s.size();) {
    const void* hit = std::memchr(s.data() + i, first, s.size() - i - needle.size() + 1);
    if (hit == nullptr) return false;
    // i moves one past the candidate, which is where rest must start and where the next search
    // resumes.
    i = static_cast<size_t>(static_cast<const char*>(hit) - s.data()) + 1;
    if (EqualFold(s.substr(i, rest.size()), rest)) return true;
  }
  return false;
}

// Whether a code element's name ends at `dash` ("qr-code", "bar-code").
bool CodeNameAt(std::string_view s, size_t dash) {
  // A dash anywhere counts, in text as well as in tag names; a stray match only costs a parse and
  // re-serialisation.
  if (!EqualFold(s.substr(dash, 5), "-code")) return false;
  return (dash >= 2 && EqualFold(s.substr(dash - 2, 2), "qr")) ||
         (dash >= 3 && EqualFold(s.substr(dash - 3, 3), "bar"));
}

// Scanning for '-' instead of '<' works because both names share "-code" after a two- or
// three-letter prefix. No '<' is required, so plain text naming the element also returns true.
bool ContainsCodeName(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, '-', s.size() - i);
    if (hit == nullptr) return false;
    const size_t dash = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (CodeNameAt(s, dash)) return true;
    i = dash + 1;
  }
  return false;
}

}  // namespace

// A code name alone is enough. "<img" is looked for only when a non-empty table could replace
// something.
bool MayNeedComponentProcessing(std::string_view markup, const ImageReplacements* replacements) {
  if (ContainsCodeName(markup)) return true;
  return replacements != nullptr && !replacements->empty() && ContainsFolded(markup, "<img");
}

Result<std::string> ProcessComponentsWith(std::string_view markup,
                                          const ImageReplacements* replacements,
                                          PictureBox largest) {
  // The same test decides both how to parse and how to write back, so a fragment never gains html,
  // head and body wrappers.
  const bool document = MentionsHTMLElement(markup);
  Result<std::unique_ptr<HTMLTree>> tree = ParseHTML(markup, document);
  if (!tree) return tree.error();
  Rewriter rewriter(replacements, largest);
  // The callback captures the Rewriter by reference, which holds only while serialisation runs
  // inside this function.
  const ElementRewriter rewrite = [&rewriter](const GumboNode& node) { return rewriter(node); };
  std::string out;
  // An eighth more than the input is reserved for growth from pictures and normalisation; the
  // output may still exceed it.
  out.reserve(markup.size() + markup.size() / 8);
  if (document) {
    SerializeHTML((*tree)->Root(), out, rewrite);
  } else {
    SerializeHTMLChildren((*tree)->Root(), out, rewrite);
  }
  return out;
}

}  // namespace qp::pdf
