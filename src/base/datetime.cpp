#include "base/datetime.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <date/tz.h>

#include "base/text.hpp"

namespace qp {

namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
// Symlink hops followed when a zone file is named by a path.
constexpr int kMaxLinkHops = 8;

// 1970-01-01 was a Thursday.
constexpr int64_t kEpochWeekday = 4;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 in the proleptic Gregorian calendar, counted in
// 400-year eras of 146097 days that start on 1 March, so that the leap day
// ends each era's year.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  int64_t era = FloorDiv(year, 400);
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t days) {
  days += 719468;
  int64_t era = FloorDiv(days, 146097);
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{era * 400 + year_of_era + (month <= 2), month, day};
}

}  // namespace

struct Zone::Rep {
  std::string name;
  // Null for a fixed zone.
  const date::time_zone* tz = nullptr;
  int offset = 0;
  std::string abbreviation;
};

struct ZoneAccess {
  static Zone Make(std::string name, const date::time_zone* tz, int offset, std::string abbreviation) {
    auto rep = std::make_shared<Zone::Rep>();
    rep->name = std::move(name);
    rep->tz = tz;
    rep->offset = offset;
    rep->abbreviation = std::move(abbreviation);
    return Zone(std::move(rep));
  }
};

namespace {

const std::shared_ptr<const Zone::Rep>& UTCRep() {
  static const auto rep = [] {
    auto r = std::make_shared<Zone::Rep>();
    r->name = "UTC";
    r->abbreviation = "UTC";
    return std::shared_ptr<const Zone::Rep>(std::move(r));
  }();
  return rep;
}

// Zone names are looked up in the database's list, never opened as paths;
// refusing path-like names anyway keeps that true whatever the library does.
bool SafeZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '\\' || c == '\0') return false;
  }
  return true;
}

// The database zone of that name with its data loaded, or null. Loading here
// means later lookups of the zone cannot fail.
const date::time_zone* FindZone(std::string_view name) {
  if (!SafeZoneName(name)) return nullptr;
  try {
    const date::time_zone* tz = date::locate_zone(name);
    (void)tz->get_info(sys_seconds{});
    return tz;
  } catch (...) {
    return nullptr;
  }
}

// The database zone whose file `path` is, or links to, below a "zoneinfo"
// folder.
const date::time_zone* ZoneFromPath(std::filesystem::path path) {
  namespace fs = std::filesystem;
  constexpr std::string_view kFolder = "/zoneinfo/";
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string normal = path.lexically_normal().generic_string();
    if (size_t pos = normal.rfind(kFolder); pos != std::string::npos) {
      std::string_view name = std::string_view(normal).substr(pos + kFolder.size());
      // The posix/ copies are the same zones under another folder.
      if (name.starts_with("posix/")) name.remove_prefix(6);
      if (const date::time_zone* tz = FindZone(name)) return tz;
    }
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return nullptr;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return nullptr;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return nullptr;
}

Zone LocalFrom(const date::time_zone* tz) {
  if (tz == nullptr) return ZoneAccess::Make("Local", nullptr, 0, "UTC");
  return ZoneAccess::Make("Local", tz, 0, "");
}

}  // namespace

Zone::Zone() : rep_(UTCRep()) {}

const std::string& Zone::name() const { return rep_->name; }

ZoneInfo Zone::At(sys_seconds t) const {
  if (rep_->tz == nullptr) return ZoneInfo{rep_->offset, rep_->abbreviation};
  try {
    date::sys_info info = rep_->tz->get_info(t);
    return ZoneInfo{static_cast<int>(info.offset.count()), info.abbrev};
  } catch (...) {
    // The zone's data was loaded when the zone was found; this is not expected.
    return ZoneInfo{0, "UTC"};
  }
}

ZoneInfo Zone::At(Instant t) const { return At(floor<seconds>(t)); }

bool Zone::operator==(const Zone& other) const {
  if (rep_ == other.rep_) return true;
  return rep_->name == other.rep_->name && rep_->tz == other.rep_->tz &&
         rep_->offset == other.rep_->offset && rep_->abbreviation == other.rep_->abbreviation;
}

Result<Zone> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return LocalZone();
  const date::time_zone* tz = FindZone(name);
  if (tz == nullptr) return Error("unknown time zone " + std::string(name));
  return ZoneAccess::Make(std::string(name), tz, 0, "");
}

Zone FixedZone(std::string name, int offset_seconds) {
  std::string abbreviation = name;
  return ZoneAccess::Make(std::move(name), nullptr, offset_seconds, std::move(abbreviation));
}

Zone ResolveLocalZone(const char* tz, const std::string& localtime_path,
                      const std::string& timezone_path) {
  if (tz != nullptr) {
    std::string_view value(tz);
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (value.empty() || value == "UTC") return LocalFrom(nullptr);
    if (value.front() == '/') return LocalFrom(ZoneFromPath(std::filesystem::path(value)));
    return LocalFrom(FindZone(value));
  }
  if (const date::time_zone* found = ZoneFromPath(localtime_path)) return LocalFrom(found);
  // Systems that copy the zone file instead of linking it name the zone here.
  std::ifstream in(timezone_path);
  std::string line;
  if (in && std::getline(in, line)) return LocalFrom(FindZone(TrimSpace(line)));
  return LocalFrom(nullptr);
}

Zone LocalZone() {
  static const Zone local = ResolveLocalZone(std::getenv("TZ"));
  return local;
}

DateTime::DateTime() = default;

DateTime::DateTime(Instant t, Zone zone)
    : DateTime(floor<seconds>(t), (t - floor<seconds>(t)).count(), std::move(zone)) {}

DateTime::DateTime(sys_seconds t, int64_t nanosecond, Zone zone) : zone_(std::move(zone)) {
  int64_t unix = t.time_since_epoch().count();
  int64_t carry = FloorDiv(nanosecond, kNanosPerSecond);
  if (__builtin_add_overflow(unix, carry, &unix)) unix = carry < 0 ? INT64_MIN : INT64_MAX;
  unix_ = sys_seconds{seconds{unix}};
  nanosecond_ = static_cast<int>(FloorMod(nanosecond, kNanosPerSecond));

  ZoneInfo info = zone_.At(unix_);
  offset_ = info.offset;
  abbreviation_ = std::move(info.abbreviation);

  int64_t local = 0;
  if (__builtin_add_overflow(unix, static_cast<int64_t>(offset_), &local)) local = unix;
  int64_t day_number = FloorDiv(local, kSecondsPerDay);
  int64_t second_of_day = local - day_number * kSecondsPerDay;
  Civil c = CivilFromDays(day_number);
  year_ = c.year;
  month_ = c.month;
  day_ = c.day;
  hour_ = static_cast<int>(second_of_day / 3600);
  minute_ = static_cast<int>(second_of_day / 60 % 60);
  second_ = static_cast<int>(second_of_day % 60);
  weekday_ = static_cast<int>(FloorMod(day_number + kEpochWeekday, 7));
  year_day_ = static_cast<int>(day_number - DaysFromCivil(c.year, 1, 1)) + 1;
}

Instant DateTime::instant() const {
  using std::chrono::nanoseconds;
  constexpr int64_t kMaxSeconds = INT64_MAX / kNanosPerSecond - 1;
  int64_t s = unix_.time_since_epoch().count();
  if (s > kMaxSeconds) return Instant::max();
  if (s < -kMaxSeconds) return Instant::min();
  return Instant{nanoseconds{s * kNanosPerSecond + nanosecond_}};
}

DateTime DateTime::FromCivil(int year, int month, int day, int hour, int minute, int second,
                             int nanosecond, Zone zone) {
  int64_t month0 = static_cast<int64_t>(month) - 1;
  int64_t y = year + FloorDiv(month0, 12);
  month0 = FloorMod(month0, 12);
  int64_t days = DaysFromCivil(y, static_cast<int>(month0) + 1, 1) + day - 1;
  int64_t ns = nanosecond;
  int64_t local = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                  static_cast<int64_t>(minute) * 60 + second + FloorDiv(ns, kNanosPerSecond);
  ns = FloorMod(ns, kNanosPerSecond);

  // The offset in force at the wall-clock time read as UTC is right unless a
  // change lies between that and the true instant; then the offset at the
  // first guess decides.
  auto at = [](int64_t s) { return sys_seconds{seconds{s}}; };
  int first_offset = zone.At(at(local)).offset;
  int64_t utc = local - first_offset;
  int second_offset = zone.At(at(utc)).offset;
  if (second_offset != first_offset) utc = local - second_offset;
  return DateTime(at(utc), ns, std::move(zone));
}

DateTime Now(const Zone& zone) {
  return DateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                  zone);
}

}  // namespace qp
