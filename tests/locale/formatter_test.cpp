/*
 * Pins the exact output strings of the locale Formatter for dates, times, numbers, currency,
 * percentages and pagination labels. One table drives a single Berlin instant and fixed amounts
 * through every method of a formatter built by NewFormatter, for known locale codes and for codes
 * that only look like them. The later tests look at single behaviours: wall clock in the value's
 * own zone, the twelve-hour clock, timestamp offsets, rounding of stored doubles, numbers written
 * without exponents, currency placement and symbol lookup. Civil and MustLoad build the DateTime
 * inputs.
 */
#include "locale/formatter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qp::locale {
namespace {

// Sub-second part fixed at zero. A default Zone gives the UTC wall clock, as the "Z" suffix in
// TimestampOffsets shows.
DateTime Civil(int y, int mo, int d, int h, int mi, int s, const Zone& z = Zone()) {
  return DateTime::FromCivil(y, mo, d, h, mi, s, 0, z);
}

// EXPECT_TRUE is non-fatal, so a missing zone database records a failure and the test goes on with
// the default Zone instead of aborting.
Zone MustLoad(std::string_view name) {
  auto z = LoadLocation(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.has_value() ? *z : Zone();
}

// One expected string per formatter method, in the order LocaleTable checks them.
struct LocaleRow {
  std::string_view code;
  std::string_view date, date_time, number, money, percent;
  PaginationLabels labels;
};

// 31 December 2025 14:05:09, 1234.5, EUR and 0.125 in every locale the
// formats know, and in codes that only look like them.
const LocaleRow kRows[] = {
    {"de-DE", "31.12.2025", "31.12.2025 14:05:09", "1234,50", "1234,50 \u20ac", "12,50 %", {"Seite", "von"}},
    {"en-US", "12/31/2025", "12/31/2025 02:05:09 PM", "1234.50", "\u20ac1234.50", "12.50%", {"Page", "of"}},
    {"fr-FR", "31/12/2025", "31/12/2025 14:05:09", "1234,50", "1234,50 \u20ac", "12,50 %", {"Page", "sur"}},
    {"it-IT", "2025-12-31", "2025-12-31 14:05:09", "1234,50", "1234,50 \u20ac", "12,50%", {"Pagina", "di"}},
    {"es-ES", "2025-12-31", "2025-12-31 14:05:09", "1234,50", "1234,50 \u20ac", "12,50%", {"P\u00e1gina", "de"}},
    {"de-AT", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 \u20ac", "12.50 %", {"Seite", "von"}},
    {"de-CH", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 \u20ac", "12.50 %", {"Seite", "von"}},
    {"en-GB", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "\u20ac1234.50", "12.50%", {"Page", "of"}},
    {"en-CA", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "\u20ac1234.50", "12.50%", {"Page", "of"}},
    {"", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "of"}},
    {"ja-JP", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "of"}},
    // Near misses take the neutral forms; the labels read only the first two bytes.
    {"de-de", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Seite", "von"}},
    {"de_DE", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Seite", "von"}},
    {" de-DE", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "of"}},
    {"DE-DE", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "of"}},
    {"en-us", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "of"}},
    {"de", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Seite", "von"}},
    {"es-MX", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"P\u00e1gina", "de"}},
    {"fr", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "sur"}},
    {"d", "2025-12-31", "2025-12-31 14:05:09", "1234.50", "1234.50 EUR", "12.50%", {"Page", "of"}},
};

// Berlin is UTC+1 in December, so the timestamp ends in +01:00. The custom layout's tokens come
// out as weekday, two-digit day, month abbreviation, two-digit year and 24-hour time.
TEST(FormatterTest, LocaleTable) {
  const DateTime t = Civil(2025, 12, 31, 14, 5, 9, MustLoad("Europe/Berlin"));
  for (const LocaleRow& row : kRows) {
    Formatter f = NewFormatter(row.code);
    // The code is quoted in the trace so that empty and leading-space codes are visible in a
    // failure.
    SCOPED_TRACE("locale \"" + std::string(row.code) + "\"");
    // The formatter keeps the code exactly as given, including near misses such as "de_DE" or "
    // de-DE".
    EXPECT_EQ(f.Locale(), row.code);
    EXPECT_EQ(f.FormatDate(t), row.date);
    EXPECT_EQ(f.FormatDateTime(t), row.date_time);
    EXPECT_EQ(f.FormatNumber(1234.5), row.number);
    EXPECT_EQ(f.FormatCurrency(1234.5, "EUR"), row.money);
    EXPECT_EQ(f.FormatPercentage(0.125), row.percent);
    EXPECT_EQ(f.GetPaginationLabels(), row.labels);
    // These two do not depend on the locale.
    EXPECT_EQ(f.FormatTimestamp(t), "2025-12-31T14:05:09+01:00");
    EXPECT_EQ(f.FormatCustom(t, "Monday, 02-Jan-06 15:04"), "Wednesday, 31-Dec-25 14:05");
  }
}

// The formatter has no zone of its own. The same instant prints as 23:30 on 31 December in UTC
// and, after In(Berlin) adds one hour, as 00:30 on 1 January 2026.
TEST(FormatterTest, DatesAreWallClockInTheValuesZone) {
  // 23:30 UTC on New Year's Eve is already New Year in Berlin.
  const DateTime utc = Civil(2025, 12, 31, 23, 30, 0);
  const Formatter f = NewFormatter("de-DE");
  EXPECT_EQ(f.FormatDateTime(utc), "31.12.2025 23:30:00");
  EXPECT_EQ(f.FormatDateTime(utc.In(MustLoad("Europe/Berlin"))), "01.01.2026 00:30:00");
  EXPECT_EQ(f.FormatDate(Civil(2025, 3, 7, 0, 0, 0)), "07.03.2025");
  // Year 1 is zero-padded to four digits.
  EXPECT_EQ(f.FormatDate(Civil(1, 1, 1, 0, 0, 0)), "01.01.0001");
  EXPECT_EQ(NewFormatter("en-US").FormatDateTime(Civil(9999, 12, 31, 23, 59, 59)), "12/31/9999 11:59:59 PM");
}

// Hour 0 becomes 12 AM, hour 12 stays 12 PM, and hours 13 to 23 lose 12. The hour is zero-padded,
// as in "01:00:00 AM".
TEST(FormatterTest, TwelveHourClock) {
  const Formatter f = NewFormatter("en-US");
  struct Case {
    int h, m, s;
    std::string_view want;
  } cases[] = {
      {0, 30, 0, "12/31/2025 12:30:00 AM"},
      {1, 0, 0, "12/31/2025 01:00:00 AM"},
      {11, 59, 59, "12/31/2025 11:59:59 AM"},
      {12, 5, 9, "12/31/2025 12:05:09 PM"},
      {23, 59, 59, "12/31/2025 11:59:59 PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.FormatDateTime(Civil(2025, 12, 31, c.h, c.m, c.s)), c.want);
  }
}

// A zero offset is written "Z". 19800 s is 5.5 h and gives +05:30, and -12600 s gives -03:30. The
// civil fields are kept in the fixed zone, so the wall clock is unchanged.
TEST(FormatterTest, TimestampOffsets) {
  const Formatter f = NewFormatter("");
  EXPECT_EQ(f.FormatTimestamp(Civil(2025, 12, 31, 14, 5, 9)), "2025-12-31T14:05:09Z");
  EXPECT_EQ(f.FormatTimestamp(Civil(2025, 12, 31, 14, 5, 9, FixedZone("", 19800))),
            "2025-12-31T14:05:09+05:30");
  EXPECT_EQ(f.FormatTimestamp(Civil(2025, 12, 31, 14, 5, 9, FixedZone("", -12600))),
            "2025-12-31T14:05:09-03:30");
}

// Two decimals are taken from the binary value, and exact halves go to even: 0.125 is exact and
// gives 0.12, while 2.675 is stored slightly below and gives 2.67. A negative value that rounds to
// zero keeps its sign. No digit grouping is used, and no exponent appears even at 1e21.
TEST(FormatterTest, NumbersRoundFromTheStoredValue) {
  const Formatter f = NewFormatter("en-US");
  struct Case {
    double v;
    std::string_view want;
  } cases[] = {
      {0.125, "0.12"},   // exact half, to even
      {0.375, "0.38"},   // exact half, to even
      {0.625, "0.62"},
      {-0.125, "-0.12"},
      {2.675, "2.67"},   // stored just below the half
      {1.005, "1.00"},   // stored just below the half
      {0.005, "0.01"},   // stored just above the half
      {-0.001, "-0.00"},
      {-0.0, "-0.00"},
      {0, "0.00"},
      {1234567.891, "1234567.89"},
      {1e21, "1000000000000000000000.00"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.FormatNumber(c.v), c.want) << c.v;
  }
  // de-DE only swaps the decimal point for a comma and still adds no grouping.
  EXPECT_EQ(NewFormatter("de-DE").FormatNumber(1234567.891), "1234567,89");
}

// 1e300 has 301 integer digits, and ",00" makes 304 characters. The leading digits are the exact
// expansion of the stored double, not a 1 followed by zeros.
TEST(FormatterTest, HugeNumbersAreWrittenInFull) {
  const Formatter f = NewFormatter("fr-FR");
  std::string big = f.FormatNumber(1e300);
  EXPECT_EQ(big.size(), 304u);
  EXPECT_TRUE(big.starts_with("10000000000000000525047602552044202487044685811081591549158541"));
  EXPECT_TRUE(big.ends_with(",00"));
  // The largest double has 309 integer digits, so 1 sign, 309 digits and ",00" give 313.
  std::string max = f.FormatNumber(-std::numeric_limits<double>::max());
  EXPECT_EQ(max.size(), 313u);
  EXPECT_TRUE(max.starts_with("-17976931348623157"));
  EXPECT_EQ(max.find('e'), std::string::npos);
}

// In these cases en-* locales put the symbol first with no space, de, fr, it and es put it last
// after a space, and neutral forms append the code. An empty code leaves the trailing space, and
// NaN goes through the number path.
TEST(FormatterTest, Currency) {
  struct Case {
    std::string_view locale;
    double amount;
    std::string_view currency;
    std::string_view want;
  } cases[] = {
      {"de-CH", 1234.5, "CHF", "1234.50 CHF"},
      {"en-CA", 5, "cad", "cad5.00"},  // unknown codes keep their case
      {"en-US", 5, "eur", "\u20ac5.00"},  // lookup ignores case
      {"ja-JP", 5, "eur", "5.00 eur"},  // neutral form writes the code
      {"", 5, "usd", "5.00 usd"},
      {"en-US", -5, "USD", "$-5.00"},
      {"de-DE", -5, "USD", "-5,00 $"},
      {"en-GB", 7.5, "GBP", "\u00a37.50"},
      {"fr-FR", 1000, "JPY", "1000,00 \u00a5"},
      {"es-ES", 1, "", "1,00 "},
      {"it-IT", std::nan(""), "EUR", "NaN \u20ac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewFormatter(c.locale).FormatCurrency(c.amount, c.currency), c.want)
        << c.locale << " " << c.currency;
  }
}

// The value is multiplied by 100 and then formatted as a number. For example -0.00001 becomes
// -0.001 and prints as "-0.00", and infinity stays "+Inf".
TEST(FormatterTest, Percentage) {
  EXPECT_EQ(NewFormatter("de-AT").FormatPercentage(0.5), "50.00 %");
  EXPECT_EQ(NewFormatter("it-IT").FormatPercentage(0.5), "50,00%");
  EXPECT_EQ(NewFormatter("de-DE").FormatPercentage(std::nan("")), "NaN %");
  EXPECT_EQ(NewFormatter("en-US").FormatPercentage(-0.00001), "-0.00%");
  EXPECT_EQ(NewFormatter("en-US").FormatPercentage(std::numeric_limits<double>::infinity()), "+Inf%");
}

// Known codes match regardless of case. Unknown codes come back unchanged and in their original
// case. No trimming is done, so " USD" does not match, and "chf" maps to "CHF".
TEST(CurrencySymbolTest, Table) {
  struct Case {
    std::string_view code, want;
  } cases[] = {
      {"USD", "$"},      {"usd", "$"},         {"EUR", "\u20ac"}, {"Gbp", "\u00a3"},
      {"JPY", "\u00a5"}, {"chf", "CHF"},       {"cad", "cad"},    {"", ""},
      {" USD", " USD"},  {"\u20ac", "\u20ac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(currencySymbol(c.code), c.want) << c.code;
  }
}

}  // namespace
}  // namespace qp::locale
