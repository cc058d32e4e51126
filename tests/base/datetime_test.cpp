/*
 * Checks the calendar layer. DateTime pairs an Instant with a Zone to give wall-clock fields, and
 * FromCivil goes the other way, carrying out-of-range fields over. Zones come from LoadLocation,
 * FixedZone or the process-wide LocalZone. ResolveLocalZone picks the local zone from a TZ value
 * or, when that is null, from a localtime link and a timezone name file. It falls back to UTC,
 * still naming the zone Local. Zone names are looked up in the tz database, and path-like ones are
 * refused.
 */
#include "base/datetime.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qp {
namespace {

using std::chrono::seconds;

// The nanoseconds are added after the seconds, so At(-1, 500000000) is half a second before the
// epoch.
Instant At(int64_t unix_seconds, int64_t nanos = 0) {
  return Instant{seconds{unix_seconds}} + std::chrono::nanoseconds{nanos};
}

// On failure the test is marked failed but goes on with a default Zone rather than dereferencing
// an empty result.
Zone MustLoad(std::string_view name) {
  auto z = LoadLocation(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.has_value() ? *z : Zone();
}

TEST(DateTimeTest, FieldsAreWallClockInTheZone) {
  // 2025-12-31T13:05:09.123456789Z
  DateTime t(At(1767186309, 123456789), MustLoad("Europe/Berlin"));
  EXPECT_EQ(t.Year(), 2025);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 31);
  // Offset 3600 turns 13:05 UTC into 14:05.
  EXPECT_EQ(t.Hour(), 14);
  EXPECT_EQ(t.Minute(), 5);
  EXPECT_EQ(t.Second(), 9);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(t.Weekday(), 3);
  EXPECT_EQ(t.YearDay(), 365);
  EXPECT_EQ(t.Offset(), 3600);
  EXPECT_EQ(t.Abbreviation(), "CET");

  // The same instant shown in another zone.
  DateTime k = t.In(MustLoad("Asia/Kolkata"));
  // Offset 19800 is 5 h 30 min, so the same 13:05 UTC reads 18:35.
  EXPECT_EQ(k.Hour(), 18);
  EXPECT_EQ(k.Minute(), 35);
  EXPECT_EQ(k.Offset(), 19800);
  EXPECT_EQ(k.Abbreviation(), "IST");
}

TEST(DateTimeTest, InstantsBeforeTheEpochRoundDown) {
  // Fields round toward the earlier second, so the nanosecond part stays positive and the day is
  // the last one before the epoch.
  DateTime t(At(-1, 500000000), Zone());
  EXPECT_EQ(t.Year(), 1969);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Second(), 59);
  EXPECT_EQ(t.Nanosecond(), 500000000);
  EXPECT_EQ(t.Weekday(), 3);
  EXPECT_EQ(t.YearDay(), 365);
}

TEST(DateTimeTest, DaylightSavingChangeTakesEffectAtItsInstant) {
  Zone berlin = MustLoad("Europe/Berlin");
  // Clocks went forward at 2025-03-30T01:00:00Z.
  DateTime before(At(1743296399), berlin);
  DateTime after(At(1743296400), berlin);
  // One second apart, the hour jumps from 1 to 3 because the offset goes from 3600 to 7200.
  EXPECT_EQ(before.Hour(), 1);
  EXPECT_EQ(before.Abbreviation(), "CET");
  EXPECT_EQ(after.Hour(), 3);
  EXPECT_EQ(after.Offset(), 7200);
  EXPECT_EQ(after.Abbreviation(), "CEST");
}

TEST(DateTimeTest, EveryFourDigitYearIsAValue) {
  // Sentinel dates of real data lie far outside a nanosecond count.
  DateTime first = DateTime::FromCivil(1, 1, 1, 0, 0, 0, 0, Zone());
  EXPECT_EQ(first.UnixSeconds().time_since_epoch().count(), -62135596800);
  EXPECT_EQ(first.Year(), 1);
  EXPECT_EQ(first.Weekday(), 1);
  EXPECT_EQ(first.YearDay(), 1);
  // instant() saturates at Instant::min and Instant::max at the ends of the range, while
  // UnixSeconds keeps the exact count. The last count is wall clock 23:59:59 less Berlin's
  // 3600-second winter offset.
  EXPECT_EQ(first.instant(), Instant::min());

  DateTime last = DateTime::FromCivil(9999, 12, 31, 23, 59, 59, 999999999, MustLoad("Europe/Berlin"));
  EXPECT_EQ(last.UnixSeconds().time_since_epoch().count(), 253402297199);
  EXPECT_EQ(last.Year(), 9999);
  EXPECT_EQ(last.Month(), 12);
  EXPECT_EQ(last.Day(), 31);
  EXPECT_EQ(last.Hour(), 23);
  EXPECT_EQ(last.Nanosecond(), 999999999);
  EXPECT_EQ(last.Weekday(), 5);
  EXPECT_EQ(last.YearDay(), 365);
  EXPECT_EQ(last.instant(), Instant::max());
}

TEST(DateTimeTest, LeapYears) {
  struct Case {
    int year, month, day, year_day;
  } cases[] = {
      {2000, 2, 29, 60}, {2000, 3, 1, 61}, {1900, 3, 1, 60}, {2024, 12, 31, 366}, {2100, 12, 31, 365},
  };
  // Century years are leap years only when divisible by 400: in 1900, day 60 is already the first
  // of month 3, in 2000 it is day 61, and 2100 ends on day 365.
  for (const Case& c : cases) {
    DateTime t = DateTime::FromCivil(c.year, c.month, c.day, 12, 0, 0, 0, Zone());
    EXPECT_EQ(t.Month(), c.month) << c.year;
    EXPECT_EQ(t.Day(), c.day) << c.year;
    EXPECT_EQ(t.YearDay(), c.year_day) << c.year;
  }
}

TEST(DateTimeTest, FromCivilReadsWallClockAndCarriesOver) {
  DateTime t = DateTime::FromCivil(2025, 12, 31, 14, 5, 9, 7, MustLoad("Europe/Berlin"));
  EXPECT_EQ(t.instant(), At(1767186309, 7));

  DateTime summer = DateTime::FromCivil(2025, 7, 4, 9, 3, 7, 0, MustLoad("Europe/Berlin"));
  EXPECT_EQ(summer.instant(), At(1751612587));
  EXPECT_EQ(summer.Abbreviation(), "CEST");

  // Carry trace: month 13 is month 1 of the next year, and day 32 of it is day 1 of month 2. Hour
  // 24 then moves to day 2 at 00:00, second 60 adds a minute, and 1000000000 ns adds a second,
  // giving 00:01:01.
  DateTime carried = DateTime::FromCivil(2024, 13, 32, 24, 0, 60, 1000000000, Zone());
  EXPECT_EQ(carried.Year(), 2025);
  EXPECT_EQ(carried.Month(), 2);
  EXPECT_EQ(carried.Day(), 2);
  // Borrow trace: month 0 is month 12 of the year before, and day 0 is the last day of month 11,
  // its 30th. Hour -1 steps back to 23:00 on the 29th, and -1 ns borrows a second, giving
  // 22:59:59.999999999.
  DateTime back = DateTime::FromCivil(2025, 0, 0, -1, 0, 0, -1, Zone());
  EXPECT_EQ(back.Year(), 2024);
  EXPECT_EQ(back.Month(), 11);
  EXPECT_EQ(back.Day(), 29);
  EXPECT_EQ(back.Hour(), 22);
  EXPECT_EQ(back.Second(), 59);
  EXPECT_EQ(back.Nanosecond(), 999999999);
  EXPECT_EQ(carried.Hour(), 0);
  EXPECT_EQ(carried.Minute(), 1);
  EXPECT_EQ(carried.Second(), 1);

  EXPECT_EQ(DateTime::FromCivil(2024, 12, 31, 0, 0, 0, 0, Zone()).YearDay(), 366);
}

TEST(DateTimeTest, FixedZoneUsesItsNameAsAbbreviation) {
  // A fixed zone's name serves as its abbreviation, even when empty.
  DateTime t(At(0), FixedZone("UTC+5", 5 * 3600));
  EXPECT_EQ(t.Hour(), 5);
  EXPECT_EQ(t.Offset(), 18000);
  EXPECT_EQ(t.Abbreviation(), "UTC+5");
  EXPECT_EQ(t.zone().name(), "UTC+5");
  EXPECT_EQ(DateTime(At(0), FixedZone("", -3600)).Abbreviation(), "");
}

TEST(LoadLocationTest, KnownNames) {
  struct Case {
    std::string_view name;
    std::string_view want_name;
    int winter_offset;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin", 3600},
      {"America/New_York", "America/New_York", -18000},
      {"US/Eastern", "US/Eastern", -18000},  // a link to another zone
      {"America/St_Johns", "America/St_Johns", -12600},
      {"UTC", "UTC", 0},
      {"", "UTC", 0},
  };
  // Each zone is probed at the same winter instant: -12600 s is -3 h 30 min for St_Johns, and an
  // empty name loads UTC.
  for (const Case& c : cases) {
    auto z = LoadLocation(c.name);
    ASSERT_TRUE(z.has_value()) << c.name;
    EXPECT_EQ(z->name(), c.want_name);
    EXPECT_EQ(z->At(At(1767186309)).offset, c.winter_offset) << c.name;
  }
  auto local = LoadLocation("Local");
  ASSERT_TRUE(local.has_value());
  // Loading "Local" gives a zone equal to LocalZone() that keeps the name Local.
  EXPECT_TRUE(*local == LocalZone());
  EXPECT_EQ(local->name(), "Local");
}

TEST(LoadLocationTest, UnknownAndPathLikeNamesAreRefused) {
  // The length-15 std::string keeps the embedded NUL and the x after it, so the check sees the
  // whole name. Lower-case local and a POSIX rule string are refused as names.
  const std::string names[] = {
      "Europe/Nowhere",
      "europe/berlin",  // names are case-sensitive
      "../../../../etc/passwd",
      "Europe/../Europe/Berlin",
      "/usr/share/zoneinfo/Europe/Berlin",
      "Europe\\Berlin",
      std::string("Europe/Berlin\0x", 15),
      "local",
      "CET-1CEST",
  };
  for (const std::string& name : names) {
    auto z = LoadLocation(name);
    ASSERT_FALSE(z.has_value()) << name;
    EXPECT_EQ(z.error().text(), "unknown time zone " + name);
  }
}

// A scratch folder that stands in for /etc.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qp-localzone-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const char* name, const std::string& text) const { std::ofstream(Path(name)) << text; }

  static int OffsetOf(const Zone& z) { return z.At(Instant{seconds{1767186309}}).offset; }

  std::filesystem::path dir_;
};

TEST_F(LocalZoneTest, FromTZValue) {
  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Kolkata", Path("chain"));
  const std::string chain = Path("chain");
  // A leading colon is stripped, and an empty value or a bare colon gives UTC. Absolute paths
  // inside the zone folder are accepted. Unknown names, paths outside that folder and POSIX rule
  // strings fall back to UTC. The zone is named Local in every case.
  struct Case {
    std::string tz;
    int offset;
  } cases[] = {
      {"", 0},
      {":", 0},
      {"UTC", 0},
      {"Asia/Kolkata", 19800},
      {":Asia/Kolkata", 19800},
      {"/usr/share/zoneinfo/Asia/Kolkata", 19800},
      {":/usr/share/zoneinfo/posix/Asia/Kolkata", 19800},
      {chain, 19800},  // a link outside the zone folder is followed
      {"Nowhere/Land", 0},
      {"../etc/passwd", 0},
      {"/etc/passwd", 0},
      {"EST5EDT,M3.2.0,M11.1.0", 0},
  };
  for (const Case& c : cases) {
    // The system files must not matter when TZ is set.
    Zone z = ResolveLocalZone(c.tz.c_str(), Path("missing"), Path("missing"));
    EXPECT_EQ(OffsetOf(z), c.offset) << c.tz;
    EXPECT_EQ(z.name(), "Local");
  }
}

TEST_F(LocalZoneTest, FromSystemFilesWhenTZIsUnset) {
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/St_Johns", Path("localtime"));
  // With TZ null, a localtime symlink into the zone folder is resolved through its target.
  EXPECT_EQ(OffsetOf(ResolveLocalZone(nullptr, Path("localtime"), Path("timezone"))), -12600);

  // A copied zone file is named by the timezone file.
  Write("copied", "TZif");
  Write("timezone", " Asia/Kolkata\n");
  // The name read from the timezone file is trimmed of its leading blank and line feed.
  EXPECT_EQ(OffsetOf(ResolveLocalZone(nullptr, Path("copied"), Path("timezone"))), 19800);

  Write("bad", "../../etc/passwd\n");
  // An invalid name in the timezone file gives UTC with the abbreviation UTC, and so do two
  // missing files.
  Zone fallback = ResolveLocalZone(nullptr, Path("copied"), Path("bad"));
  EXPECT_EQ(OffsetOf(fallback), 0);
  EXPECT_EQ(fallback.At(Instant{}).abbreviation, "UTC");
  EXPECT_EQ(OffsetOf(ResolveLocalZone(nullptr, Path("none"), Path("none"))), 0);
}

// LocalZone reads TZ once per process, so it is checked in a child process
// that runs this test alone.
TEST(LocalZoneDeathTest, ReadsTZFromTheEnvironment) {
  // The threadsafe style starts the child from a fresh process, so LocalZone has read nothing yet.
  // Each EXPECT_EXIT gets its own child, so the first TZ setting does not reach the second.
  // std::_Exit ends the child with the check's result as exit code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TZ", ":America/St_Johns", 1);
        std::_Exit(LocalZone().At(Instant{seconds{1767186309}}).offset == -12600 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An unknown TZ falls back to UTC.
  EXPECT_EXIT(
      {
        setenv("TZ", "Not/AZone", 1);
        std::_Exit(LocalZone().At(Instant{}).abbreviation == "UTC" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NowTest, IsTheCurrentInstant) {
  auto before = std::chrono::system_clock::now();
  // The instant must lie between two system_clock readings, and the fixed zone's 3600-second
  // offset applies to it.
  DateTime now = Now(FixedZone("X", 3600));
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now.instant());
  EXPECT_LE(now.instant(), after);
  EXPECT_EQ(now.Offset(), 3600);
}

}  // namespace
}  // namespace qp
