// Table builder: turns a structured table (columns, JSON rows, optional
// footer rows, style flags) into one line of HTML: a small style block and a
// table element with head, body and, only when there are footer rows, a foot.
//
// Cells are written by their column's format: dates, numbers, money and
// percentages through the locale Formatter, codes as inline <qr-code> and
// <bar-code> elements (replaced by pictures later), anything else as the
// value's default text. A row's "columns_override" object may change a
// column's format, alignment, sizes, colours and show-text for that row's
// cells only. Text taken from the data is HTML-escaped; so are the column
// sizes and colours copied into attributes, which leaves every CSS length and
// colour unchanged and keeps a stray quote from closing the attribute.
//
// Building never fails and never changes the request. A TableBuilder is
// immutable: one builder may build any number of tables, also at once from
// several threads. The output is written into one buffer reserved from the
// size of the request, so the cost is linear in the table's size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/datetime.hpp"
#include "base/error.hpp"
#include "locale/formatter.hpp"
#include "pdf/records.hpp"

namespace qp::pdf {

class TableBuilder {
 public:
  explicit TableBuilder(locale::Formatter formatter) : formatter_(std::move(formatter)) {}

  // The table fragment. The error is always none; it is there so that
  // callers treat building like every other step.
  Result<std::string> BuildTable(const TableDataRequest& req) const;

  // Appends the content of one cell: `value` written as the effective column
  // `col` says (see the format names in table_builder.cpp). Empty for null
  // and the empty text; a failed conversion falls back to the escaped
  // default text.
  void formatValue(std::string& out, const boost::json::value& value,
                   const ColumnDefinition& col) const;

  const locale::Formatter& formatter() const { return formatter_; }

 private:
  // Kept by value: a Formatter is one short text, and a copy cannot dangle.
  locale::Formatter formatter_;
};

TableBuilder NewTableBuilder(const locale::Formatter& formatter);

// The building blocks, exposed for tests and for callers that build cells
// of their own.

// "<table class=\"table zor-table[ table-striped][ table-bordered][ table-sm]\">"
std::string buildTableTag(const TableStyleConfig& style);

// "zor-r" for right, "zor-c" for center (any letter case, nothing trimmed),
// "zor-l" for everything else.
std::string_view getAlignClass(std::string_view align);

// A row's overrides: the members of its "columns_override" object whose
// values are objects. Looked up once per row; Find is then a lookup in the
// row's own JSON object, so nothing is copied.
class RowOverrides {
 public:
  RowOverrides() = default;
  explicit RowOverrides(const boost::json::object* table) : table_(table) {}

  // The override object for a column key, or null.
  const boost::json::object* Find(std::string_view key) const;
  bool empty() const;

 private:
  const boost::json::object* table_ = nullptr;
};

RowOverrides getOverrides(const TableRow& row);

// A copy of `col` with the fields that `override` sets with a value of the
// right JSON type (texts for format, align, width, height, foreground and
// background; a boolean for show_text). Other members and types are ignored;
// the empty text does replace.
ColumnDefinition applyOverride(const ColumnDefinition& col, const boost::json::object& override);

// A JSON number (or an integer of a row built in code) as it is; a text
// parsed whole by parseFloatText; every other type fails.
std::optional<double> toFloat64(const boost::json::value& value);

// Decimal floating-point text over its whole length: optional sign, digits
// with an optional point, optional exponent; hexadecimal forms with a
// mandatory binary exponent (0x1.8p1); inf, infinity and nan in any letter
// case. Blanks, separators, units and values beyond the double range fail;
// values too small for a double become zero.
std::optional<double> parseFloatText(std::string_view text);

// A text that parseTimeText reads; every other type fails.
std::optional<DateTime> toTime(const boost::json::value& value);

// The first of these forms that reads the whole text:
//   2025-12-31T14:05:09[.frac](Z|+hh:mm|-hh:mm)  in the given offset
//   2025-12-31                                   midnight UTC
//   2025-12-31 14:05:09[.frac]                   UTC
// A comma may stand for the point before the fraction; digits past the
// ninth are ignored. Impossible dates and times fail.
std::optional<DateTime> parseTimeText(std::string_view text);

// The default text form of a JSON value: a text as it is, numbers in the
// shortest %g form (1e+06, 1e-05), true/false, [a b] for arrays,
// map[k:v] with keys in byte order for objects, <nil> for null inside a
// container and the empty text for null at the top.
std::string defaultText(const boost::json::value& value);
// The same, HTML-escaped, appended to `out`.
void appendDefaultTextEscaped(std::string& out, const boost::json::value& value);

// <qr-code width height foreground background show-text>value</qr-code>;
// width falls back to 2cm only when both sizes are empty.
void buildQRCodeTag(std::string& out, const boost::json::value& value, const ColumnDefinition& col);

// <bar-code type width height foreground background show-text>value</bar-code>;
// width and height fall back to 4cm and 1.2cm.
void buildBarCodeTag(std::string& out, std::string_view type, const boost::json::value& value,
                     const ColumnDefinition& col);

}  // namespace qp::pdf
