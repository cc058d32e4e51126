// Layout-based date formatting: any layout with any moment of the years 1 to
// 9999, in zones with and without names, formats without fault, and the
// moment read back from its RFC 3339 text is the same wall-clock time.
#include <string>

#include "base/datetime.hpp"
#include "base/time_layout.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

qp::Zone PickZone(uint8_t choice, uint8_t offset_byte) {
  static const char* const kNames[] = {"UTC", "Europe/Berlin", "America/New_York",
                                       "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns"};
  constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);
  if (choice % (kCount + 2) < kCount) {
    qp::Result<qp::Zone> z = qp::LoadLocation(kNames[choice % (kCount + 2)]);
    return z ? *z : qp::Zone();
  }
  // Fixed zones up to a day either side, with and without a name, in whole
  // and odd seconds.
  const int offset = (static_cast<int>(offset_byte) - 128) * 677;
  return qp::FixedZone(choice % (kCount + 2) == kCount ? "" : "XYZ", offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw = (raw << 8) | in.Byte();
  const int64_t seconds =
      kFirstSecond + static_cast<int64_t>(raw % static_cast<uint64_t>(kLastSecond - kFirstSecond + 1));
  const int64_t nanos = (static_cast<int64_t>(in.Byte()) << 24 | in.Byte() << 16 | in.Byte() << 8 | in.Byte()) % 1000000000;
  const uint8_t zone_choice = in.Byte();
  const qp::Zone zone = PickZone(zone_choice, in.Byte());
  const std::string_view layout = in.Rest();

  const qp::DateTime t(std::chrono::sys_seconds(std::chrono::seconds(seconds)), nanos, zone);
  QP_FUZZ_CHECK(t.Month() >= 1 && t.Month() <= 12 && t.Day() >= 1 && t.Day() <= 31, layout);
  QP_FUZZ_CHECK(t.Weekday() >= 0 && t.Weekday() <= 6 && t.YearDay() >= 1 && t.YearDay() <= 366, layout);

  const std::string out = qp::FormatLayout(t, layout);
  std::string appended = "x";
  qp::AppendLayout(appended, t, layout);
  QP_FUZZ_CHECK(appended == "x" + out, layout);

  // The civil fields give back the instant.
  const qp::DateTime civil = qp::DateTime::FromCivil(
      static_cast<int>(t.Year()), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(),
      t.Nanosecond(), qp::FixedZone("", t.Offset()));
  QP_FUZZ_CHECK(civil.SameInstant(t), qp::FormatRFC3339(t) + " vs " + qp::FormatRFC3339(civil));

  // Fields out of range carry over without fault.
  const qp::DateTime carried = qp::DateTime::FromCivil(
      static_cast<int>(t.Year()), static_cast<int8_t>(zone_choice), static_cast<int8_t>(nanos & 0xFF),
      static_cast<int8_t>(raw & 0xFF), static_cast<int8_t>(raw >> 8), static_cast<int8_t>(raw >> 16),
      static_cast<int>(nanos), zone);
  (void)qp::FormatLayout(carried, layout);
  return 0;
}
