/*
 * Turns a page format text into a PageSize in inches, and writes a size back as CSS.
 * ResolvePageSize trims and lowers the text and tries the free-size pattern first, converting each
 * number with toInches. Otherwise it strips a landscape or portrait suffix and asks lookupFormat,
 * which checks the defaults' Formats before the built-in table. Only named formats are turned for
 * landscape, by swapping width and height.
 */
#include "pdf/page_size.hpp"

#include <charconv>

#include <re2/re2.h>

#include "base/text.hpp"

namespace qp::pdf {

namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr double kCentimetresPerInch = 2.54;
constexpr std::string_view kLandscapeSuffix = "-landscape";
constexpr std::string_view kPortraitSuffix = "-portrait";
constexpr std::string_view kDefaultFormat = "a4";

struct NamedSize {
  std::string_view name;
  PageSize size;
};

// Portrait sizes in inches.
constexpr NamedSize kBuiltinFormats[] = {
    {"a3", {11.69, 16.54}},   {"a4", {8.27, 11.69}},  {"a5", {5.83, 8.27}},
    {"a6", {4.13, 5.83}},     {"letter", {8.5, 11.0}}, {"legal", {8.5, 14.0}},
    {"tabloid", {11.0, 17.0}},
};

// Applied to the trimmed, lowered text. The numbers are only digits and
// points here; whether they read as decimals is toInches' business.
const RE2& FreeSizePattern() {
  static const RE2 pattern(
      R"(([0-9.]+)[ \t\n\r\f]*(mm|cm|in)[ \t\n\r\f]*x[ \t\n\r\f]*([0-9.]+)[ \t\n\r\f]*(mm|cm|in))");
  return pattern;
}

Error InvalidRequest(std::string_view what, std::string_view format) {
  return Error::Wrapping(ErrInvalidRequest().text() + ": " + std::string(what) + " " + Quote(format),
                         ErrInvalidRequest());
}

}  // namespace

std::string PageSize::CSS() const { return FormatFloat(Width) + "in " + FormatFloat(Height) + "in"; }

std::optional<double> toInches(std::string_view number, std::string_view unit) {
  double v = 0;
  const char* end = number.data() + number.size();
  // A number such as "1.2.3" fails here: parsing stops at the second point, so r.ptr is not at the
  // end.
  auto r = std::from_chars(number.data(), end, v, std::chars_format::fixed);
  if (number.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  // For example, "210" mm gives 210 / 25.4, about 8.27 inches.
  if (unit == "mm") return v / kMillimetresPerInch;
  if (unit == "cm") return v / kCentimetresPerInch;
  if (unit == "in") return v;
  return std::nullopt;
}

std::optional<PageSize> lookupFormat(std::string_view name, const config::PDFDefaults* defaults) {
  if (defaults != nullptr) {
    for (const auto& [key, dim] : defaults->Formats) {
      // Entries without two positive sizes are skipped, so such a key falls through to the
      // built-in table; the first matching entry wins.
      if (dim.Width > 0 && dim.Height > 0 && ToLower(key) == name) {
        return PageSize{dim.Width, dim.Height};
      }
    }
  }
  for (const NamedSize& f : kBuiltinFormats) {
    if (f.name == name) return f.size;
  }
  return std::nullopt;
}

Result<PageSize> ResolvePageSize(std::string_view format, bool landscape,
                                 const config::PDFDefaults* defaults) {
  std::string name = ToLower(TrimSpace(format));
  if (name.empty()) name = kDefaultFormat;

  std::string width, width_unit, height, height_unit;
  // Free sizes are matched before suffixes are stripped, so the landscape flag never turns them.
  if (RE2::FullMatch(name, FreeSizePattern(), &width, &width_unit, &height, &height_unit)) {
    std::optional<double> w = toInches(width, width_unit);
    std::optional<double> h = toInches(height, height_unit);
    // A zero length is rejected here: "0mm x 10mm" reads but fails the > 0 test.
    if (!w || !h || !(*w > 0) || !(*h > 0)) return InvalidRequest("invalid page size", format);
    return PageSize{*w, *h};
  }

  std::string_view base = name;
  // The suffix overrides the argument: "a4-portrait" with landscape true gives 8.27 x 11.69.
  if (base.ends_with(kLandscapeSuffix)) {
    base.remove_suffix(kLandscapeSuffix.size());
    landscape = true;
  } else if (base.ends_with(kPortraitSuffix)) {
    base.remove_suffix(kPortraitSuffix.size());
    landscape = false;
  }
  std::optional<PageSize> size = lookupFormat(base, defaults);
  if (!size) return InvalidRequest("unknown page format", format);
  // "a4-landscape" gives 11.69 x 8.27.
  if (landscape) return PageSize{size->Height, size->Width};
  return *size;
}

}  // namespace qp::pdf
