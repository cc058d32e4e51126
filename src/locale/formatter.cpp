/*
 * Formats dates, times, numbers, money, percentages and page labels for the one locale code a
 * Formatter holds. Each public method builds a fresh string from small append helpers: AppendDate
 * picks the field order and separator, Append2 and AppendYear write the digits, and FormatNumber
 * is the base that FormatCurrency and FormatPercentage wrap. Timestamps and custom layouts are
 * handed to the base time helpers unchanged.
 */
#include "locale/formatter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/text.hpp"
#include "base/time_layout.hpp"

namespace qp::locale {

namespace {

// The largest double has 309 integer digits; two decimals, sign and point.
constexpr size_t kNumberBufferSize = 330;

// Each listed code is compared in turn, exactly and case-sensitively; an empty list gives false.
bool OneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (std::string_view c : codes) {
    if (code == c) return true;
  }
  return false;
}

// Writes the last two decimal digits of v, zero-padded: 7 gives "07", 123 gives "23".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// At least four digits, after the sign of a year before 1 BC.
void AppendYear(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic gives the magnitude even for the most negative int64_t,
    // which signed negation could not hold; -44 becomes "-0044", and 12345 stays "12345".
    u = 0 - u;
  }
  std::string digits = std::to_string(u);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

void AppendDate(std::string& out, std::string_view code, const DateTime& t) {
  // de-DE and fr-FR share the day-month-year order and differ only in the separator character.
  if (code == "de-DE" || code == "fr-FR") {
    char sep = code == "de-DE" ? '.' : '/';
    Append2(out, t.Day());
    out.push_back(sep);
    Append2(out, t.Month());
    out.push_back(sep);
    AppendYear(out, t.Year());
  } else if (code == "en-US") {
    Append2(out, t.Month());
    out.push_back('/');
    Append2(out, t.Day());
    out.push_back('/');
    AppendYear(out, t.Year());
  } else {
    AppendYear(out, t.Year());
    out.push_back('-');
    Append2(out, t.Month());
    out.push_back('-');
    Append2(out, t.Day());
  }
}

}  // namespace

std::string Formatter::FormatDate(const DateTime& t) const {
  std::string out;
  AppendDate(out, locale_, t);
  return out;
}

std::string Formatter::FormatDateTime(const DateTime& t) const {
  std::string out;
  AppendDate(out, locale_, t);
  out.push_back(' ');
  bool twelve_hour = locale_ == "en-US";
  int hour = t.Hour();
  // 0 becomes 12 (midnight, AM), 12 stays 12 (PM), and 13 becomes 1, written "01"; the AM/PM
  // suffix below reads the unconverted hour.
  if (twelve_hour) hour = hour % 12 == 0 ? 12 : hour % 12;
  Append2(out, hour);
  out.push_back(':');
  Append2(out, t.Minute());
  out.push_back(':');
  Append2(out, t.Second());
  if (twelve_hour) out += t.Hour() >= 12 ? " PM" : " AM";
  return out;
}

std::string Formatter::FormatTimestamp(const DateTime& t) const { return FormatRFC3339(t); }

std::string Formatter::FormatCustom(const DateTime& t, std::string_view layout) const {
  return FormatLayout(t, layout);
}

std::string Formatter::FormatNumber(double v) const {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation with a precision rounds from the exact binary value,
  // ties to even, and keeps the sign of a negative value that rounds to zero.
  char buf[kNumberBufferSize];
  // kNumberBufferSize is sized for the widest finite double with two decimals; 1234.5 gives
  // "1234.50".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string out(buf, r.ptr);
  // Only the point is swapped, so de-DE writes "1234,50"; de-AT and de-CH are not in this list and
  // keep the point.
  if (OneOf(locale_, {"de-DE", "es-ES", "fr-FR", "it-IT"})) {
    for (char& c : out) {
      if (c == '.') c = ',';
    }
  }
  return out;
}

std::string Formatter::FormatCurrency(double amount, std::string_view currency) const {
  std::string number = FormatNumber(amount);
  // The symbol goes directly before the number with no blank: 12.5 with "USD" in en-US gives
  // "$12.50".
  if (OneOf(locale_, {"en-US", "en-GB", "en-CA"})) return currencySymbol(currency) + number;
  if (OneOf(locale_, {"de-DE", "de-AT", "de-CH", "fr-FR", "it-IT", "es-ES"})) {
    return number + " " + currencySymbol(currency);
  }
  // Codes outside both lists write the currency as passed, not its symbol: 12.5 with "usd" gives
  // "12.50 usd".
  return number + " " + std::string(currency);
}

std::string Formatter::FormatPercentage(double ratio) const {
  // 0.125 becomes "12.50%" in en-US and "12,50 %" in de-DE; de-AT gets the blank but a decimal
  // point, "12.50 %".
  std::string number = FormatNumber(ratio * 100);
  if (OneOf(locale_, {"de-DE", "fr-FR", "de-AT", "de-CH"})) return number + " %";
  return number + "%";
}

PaginationLabels Formatter::GetPaginationLabels() const {
  // Only the first two bytes matter, case-sensitively, so "de-CH" and "dexyz" both get the German
  // labels; codes shorter than two bytes take the English default.
  std::string_view prefix = std::string_view(locale_).substr(0, 2);
  if (locale_.size() >= 2) {
    if (prefix == "de") return {"Seite", "von"};
    if (prefix == "fr") return {"Page", "sur"};
    if (prefix == "it") return {"Pagina", "di"};
    if (prefix == "es") return {"P\u00e1gina", "de"};
  }
  return {"Page", "of"};
}

Formatter NewFormatter(std::string_view locale) { return Formatter(std::string(locale)); }

std::string currencySymbol(std::string_view currency) {
  // The upper-cased form is used only for the lookup; an unknown code such as "xyz" comes back in
  // its original spelling.
  std::string upper = ToUpper(currency);
  if (upper == "USD") return "$";
  if (upper == "EUR") return "\u20ac";
  if (upper == "GBP") return "\u00a3";
  if (upper == "JPY") return "\u00a5";
  if (upper == "CHF") return "CHF";
  return std::string(currency);
}

}  // namespace qp::locale
