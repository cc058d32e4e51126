/*
 * Formats a DateTime by a layout written as a sample of one reference time: Next recognises at
 * each position the longest element, such as 2006, Jan, 15, PM or -07:00, and AppendLayout writes
 * the matching field of the time in its place, copying every other byte as text. Offsets and
 * fractional seconds go through AppendOffset and AppendFraction, and numbers through AppendInt,
 * which pads with zeros after the sign.
 */
#include "base/time_layout.hpp"

#include <cstdint>

namespace qp {

namespace {

enum class Elem {
  kNone,
  kLongYear, kYear,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekday, kWeekday,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute, kSecond, kZeroSecond,
  kUpperPM, kLowerPM,
  kZoneName,
  // Offsets: the Z forms write "Z" at offset zero.
  kNumTZ, kNumColonTZ, kNumShortTZ, kNumSecondsTZ, kNumColonSecondsTZ,
  kZTZ, kZColonTZ, kZShortTZ, kZSecondsTZ, kZColonSecondsTZ,
  kFrac0, kFrac9,
};

// Nanosecond resolution: a fraction never shows more than nine digits.
constexpr int kMaxFracDigits = 9;

constexpr std::string_view kMonthNames[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
constexpr std::string_view kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// What Next found: the element, how many layout bytes it spans and, for fractions, the digit count
// and the separator to write.
struct Token {
  Elem elem = Elem::kNone;
  size_t len = 1;    // bytes of the layout the element covers
  int digits = 0;    // fractional digits
  char point = '.';  // fractional separator as written
};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The element that starts at layout[i], longest first; kNone for a byte that
// is copied as text.
Token Next(std::string_view layout, size_t i) {
  std::string_view rest = layout.substr(i);
  auto starts = [&](std::string_view s) { return rest.starts_with(s); };
  auto tok = [](Elem e, size_t len) { return Token{e, len}; };
  switch (rest[0]) {
    case 'J':
      if (starts("January")) return tok(Elem::kLongMonth, 7);
      // Jan followed by a lower-case letter, as in Janet, stays text; Mon is handled alike below.
      if (starts("Jan") && !(rest.size() > 3 && IsLower(rest[3]))) return tok(Elem::kMonth, 3);
      break;
    case 'M':
      if (starts("Monday")) return tok(Elem::kLongWeekday, 6);
      if (starts("Mon") && !(rest.size() > 3 && IsLower(rest[3]))) return tok(Elem::kWeekday, 3);
      if (starts("MST")) return tok(Elem::kZoneName, 3);
      break;
    case '0':
      // 01 to 06 index kZeroForms: 01 month, 02 day, 03 twelve-hour, 04 minute, 05 second, 06
      // two-digit year.
      if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
        static constexpr Elem kZeroForms[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                              Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
        return tok(kZeroForms[rest[1] - '1'], 2);
      }
      // 002 is the zero-padded day of the year; a 0 followed by anything else is text.
      if (starts("002")) return tok(Elem::kZeroYearDay, 3);
      break;
    case '1':
      // Any 1 not starting 15 is the unpadded month, so a 1 always yields an element.
      if (starts("15")) return tok(Elem::kHour, 2);
      return tok(Elem::kNumMonth, 1);
    case '2':
      if (starts("2006")) return tok(Elem::kLongYear, 4);
      return tok(Elem::kDay, 1);
    case '_':
      // In "_2006" the blank pad is text and the year follows.
      if (starts("_2") && !starts("_2006")) return tok(Elem::kUnderDay, 2);
      // Day of the year padded with blanks to three places.
      if (starts("__2")) return tok(Elem::kUnderYearDay, 3);
      break;
    case '3': return tok(Elem::kHour12, 1);
    case '4': return tok(Elem::kMinute, 1);
    case '5': return tok(Elem::kSecond, 1);
    case 'P':
      if (starts("PM")) return tok(Elem::kUpperPM, 2);
      break;
    case 'p':
      if (starts("pm")) return tok(Elem::kLowerPM, 2);
      break;
    case '-':
      // Longer forms are tested first, since -0700 and -07 are prefixes of -070000 and of the
      // other forms.
      if (starts("-070000")) return tok(Elem::kNumSecondsTZ, 7);
      if (starts("-07:00:00")) return tok(Elem::kNumColonSecondsTZ, 9);
      if (starts("-0700")) return tok(Elem::kNumTZ, 5);
      if (starts("-07:00")) return tok(Elem::kNumColonTZ, 6);
      if (starts("-07")) return tok(Elem::kNumShortTZ, 3);
      break;
    case 'Z':
      if (starts("Z070000")) return tok(Elem::kZSecondsTZ, 7);
      if (starts("Z07:00:00")) return tok(Elem::kZColonSecondsTZ, 9);
      if (starts("Z0700")) return tok(Elem::kZTZ, 5);
      if (starts("Z07:00")) return tok(Elem::kZColonTZ, 6);
      if (starts("Z07")) return tok(Elem::kZShortTZ, 3);
      break;
    case '.':
    case ',':
      // A separator followed by a run of 0s or 9s: ,000 yields kFrac0 with three digits, len 4 and
      // the comma kept as the point.
      if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
        size_t j = 1;
        while (j < rest.size() && rest[j] == rest[1]) ++j;
        // "1.0001" or ".09" is not a fraction: the run must be one digit.
        if (j == rest.size() || !IsDigit(rest[j])) {
          Token t{rest[1] == '0' ? Elem::kFrac0 : Elem::kFrac9, j};
          t.digits = static_cast<int>(j - 1);
          t.point = rest[0];
          return t;
        }
      }
      break;
    default:
      break;
  }
  return Token{};
}

void AppendInt(std::string& out, int64_t v, int width) {
  // Negation is done on the unsigned value, so the most negative int64 converts too; digits are
  // gathered in reverse in buf.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // width counts digits only, so -5 with width 2 gives -05.
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Offsets are written in whole minutes, the sign taken from the minutes, and
// seconds of offset only by the forms that show them.
void AppendOffset(std::string& out, int offset, Elem e) {
  bool z_form = e == Elem::kZTZ || e == Elem::kZColonTZ || e == Elem::kZShortTZ ||
                e == Elem::kZSecondsTZ || e == Elem::kZColonSecondsTZ;
  if (z_form && offset == 0) {
    out.push_back('Z');
    return;
  }
  // Division truncates toward zero: -19800 seconds gives -330 minutes, written -05:30 by the colon
  // form.
  int minutes = offset / 60;
  int abs_offset = offset;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
    abs_offset = -abs_offset;
  } else {
    out.push_back('+');
  }
  AppendInt(out, minutes / 60, 2);
  bool colon = e == Elem::kNumColonTZ || e == Elem::kZColonTZ || e == Elem::kNumColonSecondsTZ ||
               e == Elem::kZColonSecondsTZ;
  if (colon) out.push_back(':');
  // The short forms stop after the hours: -19800 gives -05.
  if (e != Elem::kNumShortTZ && e != Elem::kZShortTZ) AppendInt(out, minutes % 60, 2);
  bool with_seconds = e == Elem::kNumSecondsTZ || e == Elem::kZSecondsTZ ||
                      e == Elem::kNumColonSecondsTZ || e == Elem::kZColonSecondsTZ;
  if (with_seconds) {
    if (colon) out.push_back(':');
    AppendInt(out, abs_offset % 60, 2);
  }
}

void AppendFraction(std::string& out, int nanosecond, const Token& t) {
  bool trim = t.elem == Elem::kFrac9;
  // kFrac9 writes nothing, not even the separator, for a zero fraction.
  if (trim && nanosecond == 0) return;
  int digits = t.digits < kMaxFracDigits ? t.digits : kMaxFracDigits;
  size_t start = out.size();
  out.push_back(t.point);
  // All nine digits are written, then cut to the requested count: 120000000 ns with .000 gives
  // .120; counts above nine are capped.
  AppendInt(out, nanosecond, kMaxFracDigits);
  out.resize(out.size() - (kMaxFracDigits - digits));
  // Trailing zeros are trimmed, and the separator too when no digit is left: .999 turns 120000000
  // ns into .12, and .9 turns 50000000 ns into nothing.
  if (trim) {
    while (out.size() > start + 1 && out.back() == '0') out.pop_back();
    if (out.size() == start + 1) out.pop_back();
  }
}

}  // namespace

// Each pass either copies one text byte or consumes a whole element, so the loop always advances.
void AppendLayout(std::string& out, const DateTime& t, std::string_view layout) {
  size_t i = 0;
  while (i < layout.size()) {
    Token tok = Next(layout, i);
    if (tok.elem == Elem::kNone) {
      out.push_back(layout[i]);
      ++i;
      continue;
    }
    i += tok.len;
    // Twelve-hour clock: hours 0 and 12 show 12, hour 13 shows 1.
    int hour12 = t.Hour() % 12 == 0 ? 12 : t.Hour() % 12;
    switch (tok.elem) {
      case Elem::kNone: break;
      case Elem::kLongYear: AppendInt(out, t.Year(), 4); break;
      case Elem::kYear: AppendInt(out, t.Year() % 100, 2); break;
      // Month() 1 selects January and Weekday() 0 selects Sunday.
      case Elem::kLongMonth: out += kMonthNames[t.Month() - 1]; break;
      case Elem::kMonth: out += kMonthNames[t.Month() - 1].substr(0, 3); break;
      case Elem::kNumMonth: AppendInt(out, t.Month(), 0); break;
      case Elem::kZeroMonth: AppendInt(out, t.Month(), 2); break;
      case Elem::kLongWeekday: out += kWeekdayNames[t.Weekday()]; break;
      case Elem::kWeekday: out += kWeekdayNames[t.Weekday()].substr(0, 3); break;
      case Elem::kDay: AppendInt(out, t.Day(), 0); break;
      case Elem::kUnderDay:
        // Blank padding to two places: day 7 gives a blank then 7.
        if (t.Day() < 10) out.push_back(' ');
        AppendInt(out, t.Day(), 0);
        break;
      case Elem::kZeroDay: AppendInt(out, t.Day(), 2); break;
      case Elem::kUnderYearDay:
        // Blank padding to three places: day 7 gets two blanks, day 45 one.
        if (t.YearDay() < 100) out.push_back(' ');
        if (t.YearDay() < 10) out.push_back(' ');
        AppendInt(out, t.YearDay(), 0);
        break;
      case Elem::kZeroYearDay: AppendInt(out, t.YearDay(), 3); break;
      case Elem::kHour: AppendInt(out, t.Hour(), 2); break;
      case Elem::kHour12: AppendInt(out, hour12, 0); break;
      case Elem::kZeroHour12: AppendInt(out, hour12, 2); break;
      case Elem::kMinute: AppendInt(out, t.Minute(), 0); break;
      case Elem::kZeroMinute: AppendInt(out, t.Minute(), 2); break;
      case Elem::kSecond: AppendInt(out, t.Second(), 0); break;
      case Elem::kZeroSecond: AppendInt(out, t.Second(), 2); break;
      case Elem::kUpperPM: out += t.Hour() >= 12 ? "PM" : "AM"; break;
      case Elem::kLowerPM: out += t.Hour() >= 12 ? "pm" : "am"; break;
      case Elem::kZoneName:
        if (!t.Abbreviation().empty()) {
          out += t.Abbreviation();
        } else {
          // Without an abbreviation the offset, its seconds dropped, is written as +hhmm, e.g.
          // 19800 gives +0530.
          AppendOffset(out, t.Offset() / 60 * 60, Elem::kNumTZ);
        }
        break;
      case Elem::kFrac0:
      case Elem::kFrac9: AppendFraction(out, t.Nanosecond(), tok); break;
      // Every element left is an offset form.
      default: AppendOffset(out, t.Offset(), tok.elem); break;
    }
  }
}

std::string FormatLayout(const DateTime& t, std::string_view layout) {
  std::string out;
  // Room for some growth, since names such as September are longer than the January that asks for
  // them.
  out.reserve(layout.size() + layout.size() / 2);
  AppendLayout(out, t, layout);
  return out;
}

std::string FormatRFC3339(const DateTime& t) { return FormatLayout(t, kRFC3339Layout); }

}  // namespace qp
