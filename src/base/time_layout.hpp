// Date formatting by example. A layout writes one fixed reference moment,
// Monday, 2 January 2006, 15:04:05.999999999 in a zone called MST seven hours
// west of UTC, the way the output should look:
//
//   FormatLayout(t, "Mon, 02 Jan 2006 15:04 MST") == "Wed, 31 Dec 2025 14:05 CET"
//
// At each position the longest element of the reference moment is replaced
// by the same part of `t`, written in the same style; everything else is
// copied unchanged. The elements:
//
//   2006 06            year, four digits / last two digits
//   January Jan        month name, full / three letters
//   01 1               month number, zero-padded / plain
//   Monday Mon         weekday name, full / three letters
//   02 _2 2            day of month, zero-padded / blank-padded / plain
//   002 __2            day of year, zero-padded / blank-padded to three places
//   15 03 3            hour 00-23 / 12-hour zero-padded / 12-hour plain
//   04 4  05 5         minute, second, zero-padded / plain
//   PM pm              AM or PM / am or pm
//   MST                zone abbreviation; +hhmm when the zone has none
//   -0700 -07:00 -07 -070000 -07:00:00   UTC offset in that shape
//   Z0700 Z07:00 Z07 Z070000 Z07:00:00   the same, but "Z" at offset zero
//   .000 ,000          fractional second, exactly that many digits (at most 9)
//   .999 ,999          the same with trailing zeros dropped, nothing when zero
//
// "Jan" and "Mon" count only when no lower-case letter follows them, so
// "Month" is text; a run of 0s or 9s after the point counts only when no
// other digit follows it.
#pragma once

#include <string>
#include <string_view>

#include "base/datetime.hpp"

namespace qp {

// The RFC 3339 layout without fractional seconds.
inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

std::string FormatLayout(const DateTime& t, std::string_view layout);

// Appends what FormatLayout returns to `out`.
void AppendLayout(std::string& out, const DateTime& t, std::string_view layout);

// 2025-12-31T14:05:09+01:00, or 2025-12-31T13:05:09Z in UTC.
std::string FormatRFC3339(const DateTime& t);

}  // namespace qp
