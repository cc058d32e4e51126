/*
 * Turns a request's header and footer settings into the HTML bands printed on each page.
 * prepareBandDates must run before the builders: it replaces each band's Date with final text,
 * choosing the band's zone or the request's and passing it to formatConfigDate, which resolves the
 * zone name with parseLocation and picks a Formatter method by keyword. buildHeaderTemplate and
 * buildFooterTemplate then concatenate fixed markup with the optional pieces, returning kEmptyBand
 * when a config reports itself empty.
 */
#include "pdf/bands.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/text.hpp"

namespace qp::pdf {
namespace {

constexpr std::string_view kEmptyBand = "<span></span>";
// 596523 * 3600 = 2147482800, the largest whole-hour count whose seconds still fit in an int.
constexpr int kMaxOffsetHours = 596523;  // INT_MAX / 3600

// Reads "[blanks][sign]digits..." and ignores what follows the digits.
std::optional<int> LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  // Only one sign is taken; "+-3" stops at the second sign and gives no value.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // No digits after the optional blanks and sign, as in "+" or ":30", is a failure rather than
  // zero.
  if (i == start) return std::nullopt;
  int value = 0;
  auto r = std::from_chars(s.data() + start, s.data() + i, value);
  // The offset is kept in seconds; hours beyond what that can hold fail.
  if (r.ec != std::errc() || value > kMaxOffsetHours) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Zone parseLocation(std::string_view timezone) {
  // Any name the zone lookup accepts is used before UTC/GMT parsing is tried.
  if (auto zone = LoadLocation(timezone)) return *zone;
  std::string upper = ToUpper(timezone);
  if (upper.rfind("UTC", 0) == 0 || upper.rfind("GMT", 0) == 0) {
    // Bare "UTC" or "GMT", in any letter case, gives a default-constructed Zone.
    if (upper.size() == 3) return Zone();
    // The upper-cased text becomes the zone's name: "utc+2" gives FixedZone("UTC+2", 7200), and
    // "GMT-05:30" gives -18000, the minutes ignored.
    if (auto hours = LeadingInt(std::string_view(upper).substr(3))) return FixedZone(upper, *hours * 3600);
  }
  // Reached for anything unrecognised, including "UTCx" whose suffix has no digits.
  log::Warn().Str("timezone", upper).Msg("Invalid timezone, falling back to local time");
  return LocalZone();
}

std::string formatConfigDate(bool show_date, std::string_view date, std::string_view date_format,
                             std::string_view timezone, const locale::Formatter& formatter) {
  if (!show_date) return {};
  if (!date.empty()) return std::string(date);
  // An empty zone goes straight to the local zone without parsing, so it logs no warning.
  DateTime now = Now(timezone.empty() ? LocalZone() : parseLocation(timezone));
  // Keywords match in any case ("DateTime"); anything else goes to FormatCustom with its original
  // spelling.
  std::string format = ToLower(date_format);
  if (format.empty() || format == "date") return formatter.FormatDate(now);
  if (format == "datetime") return formatter.FormatDateTime(now);
  if (format == "timestamp") return formatter.FormatTimestamp(now);
  return formatter.FormatCustom(now, date_format);
}

void prepareBandDates(HeaderConfig& header, FooterConfig& footer, std::string_view request_zone,
                      const locale::Formatter& formatter) {
  std::string_view header_zone = header.Timezone.empty() ? request_zone : std::string_view(header.Timezone);
  std::string_view footer_zone = footer.Timezone.empty() ? request_zone : std::string_view(footer.Timezone);
  // A band that already carries a Date keeps it, so calling this again leaves the first text in
  // place; a band with ShowDate false ends with an empty Date.
  header.Date = formatConfigDate(header.ShowDate, header.Date, header.DateFormat, header_zone, formatter);
  footer.Date = formatConfigDate(footer.ShowDate, footer.Date, footer.DateFormat, footer_zone, formatter);
}

std::string buildHeaderTemplate(const HeaderConfig& h) {
  if (h.IsEmpty()) return std::string(kEmptyBand);
  std::string logo, title, author, date;
  if (!h.LogoBase64.empty()) {
    logo = "<img src=\"" + h.LogoBase64 +
           "\" style=\"height: 20px; margin-right: 10px; -webkit-print-color-adjust: exact;\" />";
  }
  if (!h.Title.empty()) title = "<span style=\"font-weight: bold; margin-right: 10px;\">" + h.Title + "</span>";
  if (!h.Author.empty()) author = "<span style=\"margin-left: 10px; color: #666;\">Author: " + h.Author + "</span>";
  if (h.ShowDate) {
    // Without a fixed date the span carries class "date" and no text, left for the browser's
    // template to fill.
    date = h.Date.empty() ? "<span class=\"date\" style=\"margin-left: auto;\"></span>"
                          : "<span style=\"margin-left: auto;\">" + h.Date + "</span>";
  }
  std::string out;
  // The constant roughly covers the fixed markup; it only sets capacity and does not limit the
  // output.
  out.reserve(512 + logo.size() + title.size() + h.Text.size() + author.size() + date.size());
  out += "\n\t\t<html><body style=\"margin: 0; padding: 0; -webkit-print-color-adjust: exact;\">\n\t\t"
         "<div style=\"font-size: 10px; width: 100%; display: flex; align-items: center; padding: 0 20px; "
         "font-family: Helvetica, Arial, sans-serif; color: #333; border-bottom: 1px solid #ddd; height: 40px;\">"
         "\n\t\t\t";
  out += logo;
  out += "\n\t\t\t";
  out += title;
  out += "\n\t\t\t<span>";
  // Text always gets its own span, even when empty, and is inserted as given.
  out += h.Text;
  out += "</span>\n\t\t\t";
  out += author;
  out += "\n\t\t\t";
  out += date;
  out += "\n\t\t</div>\n\t\t</body></html>";
  return out;
}

std::string buildFooterTemplate(const FooterConfig& f, const locale::PaginationLabels& labels) {
  if (f.IsEmpty()) return std::string(kEmptyBand);
  std::string pages, date, user, custom;
  if (f.ShowPageNumbers) {
    pages = "<span style=\"margin-left: auto;\">" + labels.Page + " <span class=\"pageNumber\"></span> " +
            labels.Of + " <span class=\"totalPages\"></span></span>";
  }
  // The footer shows Date whenever it is non-empty and never adds an empty "date" span as the
  // header does, so ShowDate acts here only through prepareBandDates clearing the Date.
  if (!f.Date.empty()) date = "<span>" + f.Date + "</span>";
  if (!f.Username.empty()) user = "<span style=\"margin-right: 15px;\">" + f.Username + "</span>";
  if (!f.CustomText.empty()) {
    custom = "<span style=\"margin-right: 15px; font-style: italic;\">" + f.CustomText + "</span>";
  }
  std::string out;
  out.reserve(640 + pages.size() + date.size() + user.size() + custom.size());
  out += "\n\t\t<html><body style=\"margin: 0; padding: 0; -webkit-print-color-adjust: exact;\">\n\t\t"
         "<div style=\"font-size: 10px; width: 100%; display: flex; align-items: center; "
         "justify-content: space-between; padding: 0 20px; font-family: Helvetica, Arial, sans-serif; "
         "color: #777; border-top: 1px solid #ddd; height: 30px;\">\n\t\t\t<div style=\"display: flex;\">"
         "\n\t\t\t\t";
  // User name, custom text and date sit together in the left flex group; the page numbers go last,
  // pushed right by margin-left auto and space-between.
  out += user;
  out += "\n\t\t\t\t";
  out += custom;
  out += "\n\t\t\t\t";
  out += date;
  out += "\n\t\t\t</div>\n\t\t\t";
  out += pages;
  out += "\n\t\t</div>\n\t\t</body></html>";
  return out;
}

}  // namespace qp::pdf
