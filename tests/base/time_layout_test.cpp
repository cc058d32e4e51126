/*
 * Tests formatting of DateTime values with layouts written as the reference time 2006-01-02
 * 15:04:05 in a sample zone. Each recognised spelling of a field is replaced by that field of the
 * value, and any other text is copied as it is. Zones come from the time zone database through
 * LoadLocation, or from FixedZone with an offset in seconds; the default Zone formats as UTC.
 * AppendLayout writes onto an existing string, and FormatRFC3339 gives a fixed layout without a
 * fraction.
 */
#include "base/time_layout.hpp"

#include <gtest/gtest.h>

namespace qp {
namespace {

// Records a failed load without stopping the test and falls back to the default zone, so the
// remaining cases still run.
Zone MustLoad(std::string_view name) {
  auto z = LoadLocation(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.has_value() ? *z : Zone();
}

// Arguments run from year down to nanosecond, followed by the zone in which the civil time is
// read.
DateTime Civil(int y, int mo, int d, int h, int mi, int s, int ns, const Zone& z) {
  return DateTime::FromCivil(y, mo, d, h, mi, s, ns, z);
}

struct LayoutCase {
  const char* what;
  DateTime t;
  std::string_view layout;
  std::string_view want;
};

TEST(FormatLayoutTest, Table) {
  const Zone berlin = MustLoad("Europe/Berlin");
  const Zone kolkata = MustLoad("Asia/Kolkata");
  const Zone st_johns = MustLoad("America/St_Johns");
  const Zone utc;
  // Wednesday, day 365, CET.
  const DateTime winter = Civil(2025, 12, 31, 14, 5, 9, 123456789, berlin);
  // Friday, day 185, CEST.
  const DateTime summer = Civil(2025, 7, 4, 9, 3, 7, 500000000, berlin);
  // Thursday, day 2, half past midnight, +05:30.
  const DateTime early = Civil(2025, 1, 2, 0, 30, 0, 0, kolkata);
  // -03:30.
  const DateTime newfoundland = Civil(2025, 1, 2, 23, 59, 59, 0, st_johns);
  // The reference time itself, in UTC, so a layout formatted with it prints its own digits back
  // wherever it names fields.
  const DateTime reference = Civil(2006, 1, 2, 15, 4, 5, 0, utc);
  // An offset with seconds, as old local mean times have.
  const DateTime odd_offset = Civil(2025, 1, 2, 12, 0, 0, 0, FixedZone("", -12345));

  // Layout elements are found only at their exact reference spellings, so "Month" and "Janet" are
  // copied as text. "__2006" splits into the day of year "__2", a literal "0" and the year "06",
  // giving 365, 0 and 25. After a seconds field, 9s trim trailing zeros of the fraction and 0s
  // keep them, to at most nine digits.
  const LayoutCase cases[] = {
      {"reference run with millis", winter, "2006-01-02T15:04:05.000Z07:00",
       "2025-12-31T14:05:09.123+01:00"},
      {"trimmed nanos", summer, "2006-01-02T15:04:05.999999999Z07:00", "2025-07-04T09:03:07.5+02:00"},
      {"trimmed fraction of zero is dropped", reference, "15:04:05.999", "15:04:05"},
      {"fixed fraction of zero", reference, "15:04:05.000", "15:04:05.000"},
      {"comma fraction", winter, "15:04:05,000", "14:05:09,123"},
      {"comma trimmed fraction", summer, "05,99", "07,5"},
      {"fraction beyond nanoseconds", winter, "05.000000000000", "09.123456789"},
      {"digits after the run are not a fraction", winter, ".0001", ".0012"},
      {"names with CET", winter, "Monday, 02-Jan-06 15:04 MST", "Wednesday, 31-Dec-25 14:05 CET"},
      {"names with CEST", summer, "Mon Jan _2 15:04:05 MST 2006", "Fri Jul  4 09:03:07 CEST 2025"},
      {"twelve-hour clock at midnight", early, "3:4:5 03:04:05 PM pm", "12:30:0 12:30:00 AM am"},
      {"twelve-hour clock afternoon", winter, "3 03 15 PM pm", "2 02 14 PM pm"},
      {"day forms, one digit", early, "2|_2|02|__2|002", "2| 2|02|  2|002"},
      {"day forms, two digits", winter, "2|_2|02|__2|002", "31|31|31|365|365"},
      {"day of year, two digits", summer, "__2|002", "185|185"},
      {"month forms", early, "1|01|Jan|January", "1|01|Jan|January"},
      {"text that looks like names", winter, "Month Monthly Janet January Mon Monday",
       "Month Monthly Janet December Wed Wednesday"},
      {"name before capital or digit", winter, "JanMon2006", "DecWed2025"},
      {"blank then year", winter, "_2006", "_2025"},
      {"year day then year digits", winter, "__2006", "365025"},
      {"lone 2 is the day", early, "2", "2"},
      {"06 is the year", early, "06", "25"},
      {"negative half-hour offsets", newfoundland, "-0700 -07:00 -07 -070000 -07:00:00",
       "-0330 -03:30 -03 -033000 -03:30:00"},
      {"positive half-hour offsets", early, "Z0700 Z07:00 Z07 Z070000 Z07:00:00",
       "+0530 +05:30 +05 +053000 +05:30:00"},
      {"Z at zero offset", reference, "Z0700 Z07:00 Z07 Z070000 Z07:00:00", "Z Z Z Z Z"},
      {"numeric at zero offset", reference, "-0700 -07:00 MST", "+0000 +00:00 UTC"},
      {"offset seconds", odd_offset, "-070000|-07:00:00|-0700|MST", "-032545|-03:25:45|-0325|-0325"},
      {"unnamed zone writes its offset", Civil(2025, 1, 2, 0, 0, 0, 0, FixedZone("", 19800)), "MST",
       "+0530"},
      {"numeric abbreviation from the database", Civil(2025, 1, 2, 0, 0, 0, 0, MustLoad("America/Sao_Paulo")),
       "MST", "-03"},
      {"first year", Civil(1, 1, 1, 0, 0, 0, 0, utc), "2006-01-02 Mon 06", "0001-01-01 Mon 01"},
      {"last year", Civil(9999, 12, 31, 23, 59, 59, 0, utc), "Monday 2 January 2006", "Friday 31 December 9999"},
      {"empty layout", winter, "", ""},
      {"plain text", winter, "at the office: ", "at the office: "},
  };
  // Each failure names its case and its layout.
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(FormatLayout(c.t, c.layout), c.want) << c.what << ": " << c.layout;
  }
}

// A default DateTime is the Unix epoch. The date is added after what the string already holds.
TEST(FormatLayoutTest, AppendKeepsWhatIsThere) {
  std::string out = "on ";
  AppendLayout(out, DateTime(), "2006-01-02");
  EXPECT_EQ(out, "on 1970-01-01");
}

// The 999999999 ns case shows that the fraction is dropped, not rounded up to the next second. A
// zero offset prints as Z, and half-hour offsets print in full.
TEST(FormatRFC3339Test, OffsetOrZ) {
  EXPECT_EQ(FormatRFC3339(Civil(2025, 12, 31, 14, 5, 9, 999999999, MustLoad("Europe/Berlin"))),
            "2025-12-31T14:05:09+01:00");
  EXPECT_EQ(FormatRFC3339(Civil(2025, 12, 31, 14, 5, 9, 0, Zone())), "2025-12-31T14:05:09Z");
  EXPECT_EQ(FormatRFC3339(Civil(2025, 12, 31, 14, 5, 9, 0, FixedZone("IST", 19800))),
            "2025-12-31T14:05:09+05:30");
  EXPECT_EQ(FormatRFC3339(Civil(2025, 12, 31, 14, 5, 9, 0, MustLoad("America/St_Johns"))),
            "2025-12-31T14:05:09-03:30");
}

}  // namespace
}  // namespace qp
