// Request records: the four kinds of document request (HTML, table HTML,
// table data, CSV) and the records nested in them, as plain values.
//
// A zero field (empty text, false, 0, empty list or map) means "not given";
// only ColumnDefinition::ShowText tells an unset value from false. Defaults
// are applied by the code that uses a field, never here.
//
// Reading from JSON (DecodeRecord and the two text forms below):
//   - each member, in document order, fills the field whose key it names:
//     the exact key first, otherwise the key compared without regard to
//     letter case; a later member overwrites an earlier one, and a nested
//     record given twice is filled from both;
//   - members that name no field are ignored, whatever they hold;
//   - null leaves a field as it is (ShowText, lists and maps: cleared);
//   - a value of the wrong JSON type anywhere, or a number too large for a
//     double, makes the whole input invalid;
//   - OutputHTML is never read from JSON: only the command-line generator
//     sets it;
//   - every number is a double, also inside rows at any depth.
// Decoding errors never wrap ErrInvalidRequest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.hpp"

namespace qp::pdf {

struct HeaderConfig {
  std::string LogoBase64;
  std::string Text;
  std::string Title;
  std::string Subtitle;
  std::string Author;
  std::string Date;
  bool ShowDate = false;
  std::string DateFormat;
  std::string Timezone;

  // No logo, text, title or author, and no date shown. Subtitle, Date,
  // DateFormat and Timezone alone draw nothing.
  bool IsEmpty() const;
};

struct FooterConfig {
  std::string Username;
  std::string Date;
  bool ShowPageNumbers = false;
  std::string CustomText;
  bool ShowDate = false;
  std::string DateFormat;
  std::string Timezone;

  // No user name, custom text or fixed date, and neither date nor page
  // numbers shown. DateFormat and Timezone alone draw nothing.
  bool IsEmpty() const;
};

struct PDFOptions {
  std::string Format;
  bool Landscape = false;
  bool PrintBackground = false;
  double Scale = 0;
  double MarginTop = 0;
  double MarginBottom = 0;
  double MarginLeft = 0;
  double MarginRight = 0;
  bool PreferCSSPageSize = false;
};

struct GenerateRequest {
  std::string HTML;
  std::string CSS;
  std::string Locale;
  std::string Timezone;
  HeaderConfig Header;
  FooterConfig Footer;
  PDFOptions Options;
  std::string OutputHTML;
};

struct TableStyleOptions {
  bool RepeatHeader = false;
  bool RepeatFooter = false;
  bool Striped = false;
  bool Bordered = false;
  bool Hover = false;
};

struct TableHTMLRequest {
  std::string TableHTML;
  std::string CSS;
  std::string Locale;
  std::string Timezone;
  HeaderConfig Header;
  FooterConfig Footer;
  TableStyleOptions TableOptions;
  std::string PageFormat;
  bool Landscape = false;
  std::string OutputHTML;
};

struct ColumnDefinition {
  std::string Key;
  std::string Label;
  std::string Align;
  std::string Width;
  std::string Height;
  std::string Format;
  std::string Foreground;
  std::string Background;
  std::optional<bool> ShowText;
};

struct TableStyleConfig {
  bool Striped = false;
  bool Bordered = false;
  bool Compact = false;
  std::string HeaderColor;
  std::string HeaderTextColor;
};

// One row of a structured table: column key to any JSON value, members in
// document order. Include <boost/json/object.hpp> to work with rows.
using TableRow = boost::json::object;

struct TableDataRequest {
  std::vector<ColumnDefinition> Columns;
  std::vector<TableRow> Rows;
  std::vector<TableRow> FooterRows;
  std::string Locale;
  std::string Timezone;
  HeaderConfig Header;
  FooterConfig Footer;
  TableStyleConfig TableStyle;
  std::string CSS;
  std::string PageFormat;
  bool Landscape = false;
  std::string OutputHTML;

  // Defined where TableRow is complete, so that this header needs only the
  // JSON forward declarations.
  TableDataRequest();
  TableDataRequest(const TableDataRequest&);
  TableDataRequest(TableDataRequest&&) noexcept;
  TableDataRequest& operator=(const TableDataRequest&);
  TableDataRequest& operator=(TableDataRequest&&) noexcept;
  ~TableDataRequest();
};

struct CSVDataRequest {
  std::string CSV;
  std::string Delimiter;
  std::vector<ColumnDefinition> Columns;
  std::map<std::string, std::string> HeaderMap;
  std::string Locale;
  std::string Timezone;
  HeaderConfig Header;
  FooterConfig Footer;
  TableStyleConfig TableStyle;
  std::string CSS;
  std::string PageFormat;
  bool Landscape = false;
  std::string OutputHTML;
};

// Decodes a parsed JSON value into a fresh record of type T, which is any
// record above. A top-level null gives the zero record.
template <class T>
Result<T> DecodeRecord(const boost::json::value& v);

// A request body: its first JSON value, decoded; what follows the value is
// not examined.
template <class T>
Result<T> DecodeRequestBody(std::string_view body);

// A JSON file: one value and nothing but white space after it, decoded.
template <class T>
Result<T> DecodeRequestFile(std::string_view text);

// The JSON keys of one record, in the order of the table its decoder reads
// them with; the API reference and the README are checked against these.
struct RecordKeys {
  std::string_view record;  // "GenerateRequest"
  std::vector<std::string_view> keys;
};

// Every record above, the request records first.
const std::vector<RecordKeys>& RecordKeyTables();

}  // namespace qp::pdf
