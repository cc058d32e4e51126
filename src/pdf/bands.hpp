// Header and footer bands: the two small HTML templates the browser draws at
// the top and bottom of every printed page, and the date texts they show.
//
// Values are inserted into the bands exactly as given, without escaping:
// markup in a title or user name renders as markup (the caller owns the band
// text, as it owns the document).
#pragma once

#include <string>
#include <string_view>

#include "base/datetime.hpp"
#include "locale/formatter.hpp"
#include "pdf/records.hpp"

namespace qp::pdf {

// The date a band shows: empty without `show_date`; the fixed `date` when
// given; otherwise the current time in `timezone` (or the local zone) written
// by the keyword or layout `date_format`.
std::string formatConfigDate(bool show_date, std::string_view date, std::string_view date_format,
                             std::string_view timezone, const locale::Formatter& formatter);

// The zone named by `timezone`: a database name, "UTC", "Local", or UTC/GMT
// followed by a signed whole number of hours. Anything else logs a warning
// and gives the local zone. Never fails.
Zone parseLocation(std::string_view timezone);

// Replaces both bands' dates by formatConfigDate's text, each band in its own
// zone or, when it names none, the request's.
void prepareBandDates(HeaderConfig& header, FooterConfig& footer, std::string_view request_zone,
                      const locale::Formatter& formatter);

std::string buildHeaderTemplate(const HeaderConfig& header);
std::string buildFooterTemplate(const FooterConfig& footer, const locale::PaginationLabels& labels);

}  // namespace qp::pdf
