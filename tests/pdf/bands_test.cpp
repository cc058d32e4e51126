/*
 * Checks the HTML bands used as PDF page header and footer, and the timezone and date helpers
 * behind them. buildHeaderTemplate and buildFooterTemplate are compared character for character,
 * including the newline and tab indentation, so any whitespace edit in the templates breaks these
 * tests. parseLocation is tested with a capturing log sink to see its warning. formatConfigDate
 * reads the current time, so its output is matched against regular expressions.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"
#include "pdf/bands.hpp"

namespace qp::pdf {
namespace {

// Subtitle, a Date without ShowDate, and a footer with only DateFormat and Timezone all count as
// empty and give the bare span.
TEST(Bands, EmptyRecordsGiveAnEmptySpan) {
  HeaderConfig h;
  h.Subtitle = "not shown";
  h.Date = "ignored without show_date";
  EXPECT_EQ(buildHeaderTemplate(h), "<span></span>");
  FooterConfig f;
  f.DateFormat = "datetime";
  f.Timezone = "UTC";
  EXPECT_EQ(buildFooterTemplate(f, {"Page", "of"}), "<span></span>");
}

// The pieces appear in the order logo, title, text, author, date. Values are inserted as given:
// "<b>T</b>" and "A & B" come out unescaped.
TEST(Bands, HeaderHoldsEveryPieceInOrderUnescaped) {
  HeaderConfig h;
  h.LogoBase64 = "data:image/png;base64,AAAA";
  h.Title = "<b>T</b>";
  h.Text = "free";
  h.Author = "A & B";
  h.ShowDate = true;
  h.Date = "31.12.2025";
  EXPECT_EQ(buildHeaderTemplate(h),
            "\n\t\t<html><body style=\"margin: 0; padding: 0; -webkit-print-color-adjust: exact;\">\n\t\t"
            "<div style=\"font-size: 10px; width: 100%; display: flex; align-items: center; padding: 0 20px; "
            "font-family: Helvetica, Arial, sans-serif; color: #333; border-bottom: 1px solid #ddd; height: 40px;\">"
            "\n\t\t\t<img src=\"data:image/png;base64,AAAA\" style=\"height: 20px; margin-right: 10px; "
            "-webkit-print-color-adjust: exact;\" />"
            "\n\t\t\t<span style=\"font-weight: bold; margin-right: 10px;\"><b>T</b></span>"
            "\n\t\t\t<span>free</span>"
            "\n\t\t\t<span style=\"margin-left: 10px; color: #666;\">Author: A & B</span>"
            "\n\t\t\t<span style=\"margin-left: auto;\">31.12.2025</span>"
            "\n\t\t</div>\n\t\t</body></html>");
  // Without a fixed date the browser writes its own print date.
  HeaderConfig only_date;
  only_date.ShowDate = true;
  // With ShowDate but no Date, the span gets the class "date" and no text.
  EXPECT_NE(buildHeaderTemplate(only_date).find("<span class=\"date\" style=\"margin-left: auto;\"></span>"),
            std::string::npos);
}

// The left block keeps three blank indented lines for the username, custom text and date slots
// even when all three are empty. The page words come from the labels argument.
TEST(Bands, FooterWithPageNumbersOnly) {
  FooterConfig f;
  f.ShowPageNumbers = true;
  EXPECT_EQ(buildFooterTemplate(f, {"Seite", "von"}),
            "\n\t\t<html><body style=\"margin: 0; padding: 0; -webkit-print-color-adjust: exact;\">\n\t\t"
            "<div style=\"font-size: 10px; width: 100%; display: flex; align-items: center; "
            "justify-content: space-between; padding: 0 20px; font-family: Helvetica, Arial, sans-serif; "
            "color: #777; border-top: 1px solid #ddd; height: 30px;\">\n\t\t\t<div style=\"display: flex;\">"
            "\n\t\t\t\t\n\t\t\t\t\n\t\t\t\t\n\t\t\t</div>\n\t\t\t"
            "<span style=\"margin-left: auto;\">Seite <span class=\"pageNumber\"></span> von "
            "<span class=\"totalPages\"></span></span>\n\t\t</div>\n\t\t</body></html>");
  // These fill the three slots in the order username, custom text, date.
  f.Username = "jo";
  f.CustomText = "draft";
  f.Date = "today";
  std::string out = buildFooterTemplate(f, {"Page", "of"});
  EXPECT_NE(out.find("<span style=\"margin-right: 15px;\">jo</span>\n\t\t\t\t"
                     "<span style=\"margin-right: 15px; font-style: italic;\">draft</span>\n\t\t\t\t"
                     "<span>today</span>"),
            std::string::npos)
      << out;
}

// The whole input is upper-cased for offset names and the warning. Only whole hours are read, so
// "UTC+05:30" gives 18000 seconds and "UTC 7x" gives 7 hours.
TEST(Bands, ParseLocationReadsNamesAndHourOffsets) {
  std::string logged;
  log::SetColor(false);
  // Colour is off so the captured text holds no escape codes.
  log::SetSink([&](std::string_view l) { logged.append(l); });
  struct Case {
    const char* in;
    int offset;         // seconds east at 2025-01-15
    const char* name;   // zone name, or "Local" for the fall-back
  } cases[] = {
      {"UTC", 0, "UTC"},
      {"utc", 0, "UTC"},
      {"gmt", 0, "UTC"},
      {"Europe/Berlin", 3600, "Europe/Berlin"},
      {"UTC+2", 7200, "UTC+2"},
      {"gmt-3", -3 * 3600, "GMT-3"},
      {"UTC+05:30", 5 * 3600, "UTC+05:30"},
      {"UTC 7x", 7 * 3600, "UTC 7X"},
  };
  // 1736899200 s is 2025-01-15 00:00 UTC. That is winter, so Berlin is at +3600.
  auto jan = std::chrono::sys_seconds(std::chrono::seconds(1736899200));
  for (const auto& c : cases) {
    Zone z = parseLocation(c.in);
    EXPECT_EQ(z.name(), c.name) << c.in;
    EXPECT_EQ(z.At(jan).offset, c.offset) << c.in;
  }
  // Valid inputs log nothing.
  EXPECT_EQ(logged, "");
  Zone fallback = parseLocation("Mars/Olympus");
  EXPECT_EQ(fallback.name(), LocalZone().name());
  EXPECT_NE(logged.find("WRN Invalid timezone, falling back to local time timezone=MARS/OLYMPUS"),
            std::string::npos)
      << logged;
  // The sink captures `logged` by reference, so it is cleared before that local goes out of scope.
  log::SetSink(nullptr);
}

// With show set to false the result is empty. A fixed date wins over the format and the zone, even
// an unknown zone. Keywords match regardless of case, an empty format means the date form, and
// other strings are used as layouts.
TEST(Bands, FormatConfigDateKeywordsAndLayouts) {
  auto fmt = locale::NewFormatter("de-DE");
  EXPECT_EQ(formatConfigDate(false, "fixed", "", "", fmt), "");
  EXPECT_EQ(formatConfigDate(true, "fixed", "timestamp", "Nowhere/Zone", fmt), "fixed");
  struct Case {
    const char* format;
    const char* pattern;
  } cases[] = {
      {"", R"(\d\d\.\d\d\.\d{4})"},
      {"DATE", R"(\d\d\.\d\d\.\d{4})"},
      {"DATETIME", R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"},
      {"Timestamp", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"},
      {"2006/01 Month", R"(\d{4}/\d\d Month)"},
  };
  for (const auto& c : cases) {
    std::string got = formatConfigDate(true, "", c.format, "UTC", fmt);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << c.format << " -> " << got;
  }
  EXPECT_TRUE(std::regex_match(formatConfigDate(true, "", "timestamp", "UTC+2", fmt),
                               std::regex(R"(.*\+02:00)")));
}

}  // namespace
}  // namespace qp::pdf
