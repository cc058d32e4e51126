// Locale formatting: dates, numbers, money, percentages and the page-number
// labels of one locale code.
//
// The formats know nine codes, matched whole and case-sensitively (de-DE,
// en-US, fr-FR, it-IT, es-ES, de-AT, de-CH, en-GB, en-CA); every other code,
// the empty one included, gets neutral forms (ISO dates, a decimal point, the
// currency code after the amount). The page-number labels look only at the
// first two bytes of the code. Nothing here fails, and a Formatter never
// changes after it is made, so one may be shared by any number of threads.
//
// Dates are written as wall-clock time in the zone the DateTime carries; no
// operation converts between zones.
#pragma once

#include <string>
#include <string_view>

#include "base/datetime.hpp"

namespace qp::locale {

// The words around the page numbers of a footer: "Page 3 of 7".
struct PaginationLabels {
  std::string Page;
  std::string Of;

  bool operator==(const PaginationLabels&) const = default;
};

class Formatter {
 public:
  // The code is kept exactly as given: no trimming, case change or default.
  explicit Formatter(std::string locale) : locale_(std::move(locale)) {}

  const std::string& Locale() const { return locale_; }

  // 31.12.2025 (de-DE), 12/31/2025 (en-US), 31/12/2025 (fr-FR), else 2025-12-31.
  std::string FormatDate(const DateTime& t) const;

  // The date, a blank and the time: 02:05:09 PM in en-US, 14:05:09 elsewhere.
  std::string FormatDateTime(const DateTime& t) const;

  // RFC 3339 without fractional seconds, the same in every locale.
  std::string FormatTimestamp(const DateTime& t) const;

  // `layout` in the reference-moment notation of base/time_layout.hpp.
  std::string FormatCustom(const DateTime& t, std::string_view layout) const;

  // Two decimals rounded from the exact binary value (ties to even), no
  // grouping, no exponent; "NaN", "+Inf", "-Inf". A decimal comma for de-DE,
  // es-ES, fr-FR and it-IT.
  std::string FormatNumber(double v) const;

  // The amount with the currency's symbol before it (en-US, en-GB, en-CA) or
  // after it and a blank (de-DE, de-AT, de-CH, fr-FR, it-IT, es-ES); every
  // other code writes the amount, a blank and `currency` as passed in.
  std::string FormatCurrency(double amount, std::string_view currency) const;

  // 100 times the ratio, with " %" (de-DE, fr-FR, de-AT, de-CH) or "%".
  std::string FormatPercentage(double ratio) const;

  PaginationLabels GetPaginationLabels() const;

 private:
  std::string locale_;
};

Formatter NewFormatter(std::string_view locale);

// The symbol of a currency code, looked up in upper case (USD $, EUR €,
// GBP £, JPY ¥, CHF CHF); any other code is returned as it was written.
std::string currencySymbol(std::string_view currency);

}  // namespace qp::locale
