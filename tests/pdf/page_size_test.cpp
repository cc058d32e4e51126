/*
 * Tests ResolvePageSize, which turns a format string and a landscape flag into a PageSize in
 * inches, along with PageSize::CSS and the toInches helper. Names are matched ignoring case and
 * surrounding white space, and blank text means A4. A -landscape or -portrait suffix overrides the
 * flag, while free sizes such as "100mm x 150mm" are never turned. A defaults config can add names
 * or replace built-in ones.
 */
#include "pdf/page_size.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace qp::pdf {
namespace {

// Millimetres per inch. Free sizes are expected as the given number divided by it, so 100mm
// becomes 100 / 25.4 = 3.937007874015748in.
constexpr double kMM = 25.4;

struct SizeCase {
  std::string format;
  bool landscape;
  double width, height;
};

TEST(ResolvePageSizeTest, NamesAndFreeSizes) {
  const SizeCase cases[] = {
      {"", false, 8.27, 11.69},
      {" \t\n", true, 11.69, 8.27},
      {"A4", false, 8.27, 11.69},
      {"a4", true, 11.69, 8.27},
      {"A4-Landscape", false, 11.69, 8.27},
      {"a4-portrait", true, 8.27, 11.69},  // the suffix overrides the flag
      {" Letter ", false, 8.5, 11.0},
      {"legal-landscape", false, 14.0, 8.5},
      {"tabloid", false, 11.0, 17.0},
      {"a3", false, 11.69, 16.54},
      {"a5", false, 5.83, 8.27},
      {"a6-landscape", false, 5.83, 4.13},
      {"100mm x 150mm", false, 100 / kMM, 150 / kMM},
      {"100mm x 150mm", true, 100 / kMM, 150 / kMM},  // free sizes never turn
      {"100MM X 150MM", false, 100 / kMM, 150 / kMM},
      {" 100 mm\tx\n150 mm ", false, 100 / kMM, 150 / kMM},
      {"10cmx15cm", false, 10 / 2.54, 15 / 2.54},
      {"8.5in x 11in", false, 8.5, 11},
      {"1.in x .5in", false, 1, 0.5},
      {"210mm x 11.69in", false, 210 / kMM, 11.69},
  };
  for (const SizeCase& c : cases) {
    // The comparison uses exact double equality; the expected free sizes use the same divisions,
    // e.g. 10 / 2.54 for 10cm.
    auto size = ResolvePageSize(c.format, c.landscape, nullptr);
    ASSERT_TRUE(size.has_value()) << Quote(c.format) << ": " << size.error().text();
    EXPECT_EQ(*size, (PageSize{c.width, c.height})) << Quote(c.format) << " landscape=" << c.landscape;
  }
}

// There are two error kinds. "invalid page size" means the text has the free-size shape but a
// number is zero, malformed, or too large for a double. "unknown page format" covers everything
// else, such as a missing or unsupported unit, a sign, an unknown name or a stray suffix. The
// format is quoted as given, spaces included, with a control byte written as \x01.
TEST(ResolvePageSizeTest, ErrorsQuoteTheFormatAsGiven) {
  const std::string huge = std::string(400, '9') + "mm x 10mm";
  struct Case {
    std::string format;
    std::string want;
  } cases[] = {
      {"10cm x 0cm", "invalid request: invalid page size \"10cm x 0cm\""},
      {"0.0in x 5in", "invalid request: invalid page size \"0.0in x 5in\""},
      {"1.2.3mm x 10mm", "invalid request: invalid page size \"1.2.3mm x 10mm\""},
      {".mm x 10mm", "invalid request: invalid page size \".mm x 10mm\""},
      {huge, "invalid request: invalid page size \"" + huge + "\""},
      {"100mm x 150", "invalid request: unknown page format \"100mm x 150\""},
      {"100pt x 150pt", "invalid request: unknown page format \"100pt x 150pt\""},
      {"100mm * 150mm", "invalid request: unknown page format \"100mm * 150mm\""},
      {"-10mm x 10mm", "invalid request: unknown page format \"-10mm x 10mm\""},
      {" B5 ", "invalid request: unknown page format \" B5 \""},
      {"-landscape", "invalid request: unknown page format \"-landscape\""},
      {"a4-landscape-portrait", "invalid request: unknown page format \"a4-landscape-portrait\""},
      {"a4\x01", "invalid request: unknown page format \"a4\\x01\""},
  };
  for (const Case& c : cases) {
    auto size = ResolvePageSize(c.format, false, nullptr);
    ASSERT_FALSE(size.has_value()) << c.format;
    EXPECT_EQ(size.error().text(), c.want);
    // Both error kinds belong to the ErrInvalidRequest category.
    EXPECT_TRUE(Is(size.error(), ErrInvalidRequest()));
  }
}

// Config names match regardless of case and replace built-ins, including the A4 used for blank
// text. An entry with a zero or negative side is skipped, so "a5" falls back to the built-in size
// and "zero", which has no built-in, fails. Landscape swaps the two sides even when the width is
// already larger: Card {3.5, 2} becomes {2, 3.5}.
TEST(ResolvePageSizeTest, DefaultsFileAddsAndReplacesFormats) {
  config::PDFDefaults defaults;
  defaults.Formats["A4"] = {8.3, 11.7};
  defaults.Formats["Card"] = {3.5, 2};
  defaults.Formats["a5"] = {0, 9};   // not usable: the built-in A5 answers
  defaults.Formats["zero"] = {4, -1};

  const SizeCase cases[] = {
      {"a4", false, 8.3, 11.7},
      {"A4", false, 8.3, 11.7},
      {"a4-landscape", false, 11.7, 8.3},
      {"", false, 8.3, 11.7},
      {"card", true, 2, 3.5},
      {"a5", false, 5.83, 8.27},
      {"letter", false, 8.5, 11.0},
  };
  for (const SizeCase& c : cases) {
    auto size = ResolvePageSize(c.format, c.landscape, &defaults);
    ASSERT_TRUE(size.has_value()) << c.format;
    EXPECT_EQ(*size, (PageSize{c.width, c.height})) << c.format;
  }
  EXPECT_FALSE(ResolvePageSize("zero", false, &defaults).has_value());
  // "card" exists only through the config, so it fails without one.
  EXPECT_FALSE(ResolvePageSize("card", false, nullptr).has_value());
}

TEST(PageSizeTest, CSS) {
  struct Case {
    PageSize size;
    std::string_view want;
  } cases[] = {
      {{8.27, 11.69}, "8.27in 11.69in"},
      {{100 / kMM, 150 / kMM}, "3.937007874015748in 5.905511811023622in"},
      {{8.5, 11}, "8.5in 11in"},
      {{1e6, 0.00005}, "1e+06in 5e-05in"},
  };
  // CSS writes the width, then the height, each followed by "in". 100 / 25.4 is printed with all
  // the digits needed to read it back, and 1e6 and 0.00005 switch to exponent form.
  for (const Case& c : cases) {
    EXPECT_EQ(c.size.CSS(), c.want);
  }
}

TEST(ToInchesTest, NumbersAndUnits) {
  // toInches takes the number and the unit as separate strings and knows only mm, cm and in. It
  // refuses an empty number, a lone dot, or more than one dot; "1." and ".5" are accepted, as the
  // free-size case "1.in x .5in" shows.
  EXPECT_EQ(toInches("25.4", "mm"), 1.0);
  EXPECT_EQ(toInches("2.54", "cm"), 1.0);
  EXPECT_EQ(toInches("3", "in"), 3.0);
  EXPECT_EQ(toInches("3", "pt"), std::nullopt);
  EXPECT_EQ(toInches("", "in"), std::nullopt);
  EXPECT_EQ(toInches(".", "in"), std::nullopt);
  EXPECT_EQ(toInches("1.2.3", "in"), std::nullopt);
}

}  // namespace
}  // namespace qp::pdf
