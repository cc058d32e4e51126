// The duration text of the health report: "1h2m3.5s", "2m0s", "45.5s",
// "850ns", "12.5µs", "1.234567ms", "0s".
//
// One second or more is written as hours (when any), minutes (when any, and
// always after hours) and seconds with up to nine fraction digits. Less than
// one second is written in the largest of ns, µs (U+00B5) and ms that keeps a
// digit before the point. Fractions lose their trailing zeros, and a point
// with nothing after it is dropped. Hours are never folded into days.
// Negative durations carry a leading "-". Exact for every nanosecond count.
#pragma once

#include <chrono>
#include <string>

namespace qp {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qp
