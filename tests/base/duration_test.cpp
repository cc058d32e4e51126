/*
 * Checks FormatDuration against a table of nanosecond counts. The table covers the points where
 * the unit changes (ns, µs, ms, s) and fractions with trailing zeros trimmed. It also covers the
 * h/m/s form once a value reaches a minute, negative values, and both int64 extremes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/duration.hpp"

namespace qp {
namespace {

TEST(Duration, Text) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(12500), "12.5\u00b5s"},
      {nanoseconds(999999), "999.999\u00b5s"},
      {nanoseconds(1000000), "1ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {nanoseconds(850500000), "850.5ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(45500), "45.5s"},
      {minutes(2), "2m0s"},
      {seconds(59) + nanoseconds(1), "59.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(26) + minutes(3) + nanoseconds(7123456789), "26h3m7.123456789s"},
      {nanoseconds(-1500000000), "-1.5s"},
      {nanoseconds(-12500), "-12.5\u00b5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // The raw count is streamed on failure to name the case. For the max case, 9223372036854775807
    // ns is 9223372036.854775807 s, which is 2562047 h (9223369200 s) plus 2836.854775807 s, or 47
    // m 16.854775807 s. The min case is one nanosecond larger in magnitude, so it ends in 8.
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace qp
