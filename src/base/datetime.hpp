// Date-time values shown in a time zone.
//
// A Zone is a cheap, immutable handle: UTC, a fixed offset, or an IANA zone of
// the system's zoneinfo database. A DateTime is an instant together with the
// Zone in which it is shown; its wall-clock fields, UTC offset and zone
// abbreviation are those in force in that zone at that instant, worked out
// once when the value is made. Instants are whole seconds since the Unix
// epoch plus nanoseconds, so every four-digit year (0001-01-01 and
// 9999-12-31 alike) is a value. Nothing here throws for a missing or unknown
// zone: lookups return errors, and the local zone falls back to UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// What a zone says about one instant.
struct ZoneInfo {
  int offset = 0;            // seconds east of UTC
  std::string abbreviation;  // "CET", "EST", "-03"; empty for an unnamed fixed zone
};

class Zone {
 public:
  // UTC.
  Zone();

  // "UTC", "Local", an IANA name such as "Europe/Berlin", or the name given
  // to FixedZone.
  const std::string& name() const;

  // The offset and abbreviation in force at `t`.
  ZoneInfo At(std::chrono::sys_seconds t) const;
  ZoneInfo At(Instant t) const;

  // True for the very same zone handle or two fixed zones of equal name and
  // offset; two loads of one IANA name also compare equal.
  bool operator==(const Zone& other) const;

  struct Rep;

 private:
  friend struct ZoneAccess;
  explicit Zone(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The zone called `name`: "" and "UTC" give UTC, "Local" gives LocalZone(),
// anything else must be a zone of the system database. Names that could
// leave the database folder (absolute paths, "..", backslashes, NUL) are
// refused before any file is touched.
// Error: "unknown time zone <name>".
Result<Zone> LoadLocation(std::string_view name);

// A zone always `offset_seconds` east of UTC whose abbreviation is `name`.
Zone FixedZone(std::string name, int offset_seconds);

// The machine's zone, resolved once per process from the environment: TZ
// when it is set (see ResolveLocalZone), otherwise /etc/localtime.
Zone LocalZone();

// The resolution behind LocalZone, exposed so it can be exercised without
// touching the environment. `tz` is the value of TZ, or null when TZ is unset.
//   - TZ set and empty, or "UTC": UTC. A leading ':' is dropped.
//   - TZ an absolute path: the zone whose file it is (or links to) below a
//     "zoneinfo" folder; otherwise TZ a zone name. Unknown: UTC.
//   - TZ unset: the zone that `localtime_path` links to below a "zoneinfo"
//     folder, else the name written in `timezone_path`, else UTC.
// The result is named "Local".
Zone ResolveLocalZone(const char* tz, const std::string& localtime_path = "/etc/localtime",
                      const std::string& timezone_path = "/etc/timezone");

class DateTime {
 public:
  // The Unix epoch in UTC.
  DateTime();
  DateTime(Instant t, Zone zone);
  // `nanosecond` is taken modulo one second into the following seconds.
  DateTime(std::chrono::sys_seconds t, int64_t nanosecond, Zone zone);

  // The instant of the wall-clock time given in `zone`. Fields out of their
  // ranges carry over (month 13 is January of the next year, second 60 the
  // next minute). A wall-clock time that the zone skips or repeats gives one
  // of the instants next to the change; which one is not promised.
  static DateTime FromCivil(int year, int month, int day, int hour, int minute, int second,
                            int nanosecond, Zone zone);

  std::chrono::sys_seconds UnixSeconds() const { return unix_; }
  // The instant in nanoseconds, held to the years 1678 to 2261 that this
  // type can count; values beyond are clamped to its ends.
  Instant instant() const;
  const Zone& zone() const { return zone_; }

  int64_t Year() const { return year_; }
  int Month() const { return month_; }          // 1..12
  int Day() const { return day_; }              // 1..31
  int Hour() const { return hour_; }            // 0..23
  int Minute() const { return minute_; }        // 0..59
  int Second() const { return second_; }        // 0..59
  int Nanosecond() const { return nanosecond_; }  // 0..999999999
  int Weekday() const { return weekday_; }      // 0 = Sunday .. 6 = Saturday
  int YearDay() const { return year_day_; }     // 1..366
  int Offset() const { return offset_; }        // seconds east of UTC
  const std::string& Abbreviation() const { return abbreviation_; }

  // The same instant shown in another zone.
  DateTime In(Zone zone) const { return DateTime(unix_, nanosecond_, std::move(zone)); }

  // Same instant; the zones may differ.
  bool SameInstant(const DateTime& other) const {
    return unix_ == other.unix_ && nanosecond_ == other.nanosecond_;
  }

 private:
  std::chrono::sys_seconds unix_{};
  Zone zone_;
  int64_t year_ = 1970;
  int month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0;
  int nanosecond_ = 0, weekday_ = 4, year_day_ = 1, offset_ = 0;
  std::string abbreviation_ = "UTC";
};

// The current time shown in `zone`.
DateTime Now(const Zone& zone);

}  // namespace qp
