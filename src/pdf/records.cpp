/*
 * Decodes the request records from JSON. Each record has a static table that binds its JSON keys
 * to fields, and a static DecodeJson overload that hands that table to the generic object decoder;
 * rows are decoded by hand instead. Every number in a row is turned into a finite double, and rows
 * may be moved out of a freshly parsed value rather than copied. The same tables feed
 * RecordKeyTables, so the keys a decoder accepts and the keys it reports come from one list. The
 * three public templates are explicitly instantiated at the end for the ten record types.
 */
#include "pdf/records.hpp"

#include <cmath>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "base/json_decode.hpp"

namespace qp::pdf {

namespace bj = boost::json;

bool HeaderConfig::IsEmpty() const {
  return LogoBase64.empty() && Text.empty() && Title.empty() && Author.empty() && !ShowDate;
}

bool FooterConfig::IsEmpty() const {
  return Username.empty() && CustomText.empty() && Date.empty() && !ShowDate && !ShowPageNumbers;
}

TableDataRequest::TableDataRequest() = default;
TableDataRequest::TableDataRequest(const TableDataRequest&) = default;
TableDataRequest::TableDataRequest(TableDataRequest&&) noexcept = default;
TableDataRequest& TableDataRequest::operator=(const TableDataRequest&) = default;
TableDataRequest& TableDataRequest::operator=(TableDataRequest&&) noexcept = default;
TableDataRequest::~TableDataRequest() = default;

// The decoders are static members of this namespace, not of an unnamed one,
// so that the list and field helpers find them for nested records.
using ::qp::DecodeJson;

// Declared before any definition, because records nest (a request holds a HeaderConfig, a
// TableDataRequest a list of ColumnDefinition), so a record's overload must be visible wherever
// another record's decoding reaches it.
static bool DecodeJson(JsonDecoder& d, const bj::value& v, HeaderConfig& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, FooterConfig& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, PDFOptions& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, GenerateRequest& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableStyleOptions& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableHTMLRequest& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, ColumnDefinition& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableStyleConfig& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableDataRequest& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, CSVDataRequest& out);
// Used for the Columns fields of the table-data and CSV requests; the map form below serves
// CSVDataRequest::HeaderMap.
static bool DecodeJson(JsonDecoder& d, const bj::value& v, std::vector<ColumnDefinition>& out) {
  return DecodeJsonList(d, v, out);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, std::map<std::string, std::string>& out) {
  return DecodeJsonMap(d, v, out);
}

// Makes a cell value what the table code expects: every number, at any
// depth, a finite double.
static bool NormalizeCell(JsonDecoder& d, bj::value& v) {
  // Integers lose precision past 2^53: 9007199254740993 becomes 9007199254740992.0 here, without
  // any error.
  switch (v.kind()) {
    case bj::kind::int64:
      v = static_cast<double>(v.get_int64());
      return true;
    case bj::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return true;
    case bj::kind::double_:
      // A finite double passes; otherwise FailRange decides the result.
      return std::isfinite(v.get_double()) || d.FailRange();
    case bj::kind::array: {
      bj::array& arr = v.get_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        // The path is pushed before and popped after each element, so an error reports where it
        // happened; on failure the early return skips Pop and leaves the path at the failing
        // element.
        d.PushIndex(i);
        if (!NormalizeCell(d, arr[i])) return false;
        d.Pop();
      }
      return true;
    }
    case bj::kind::object:
      for (auto& kv : v.get_object()) {
        d.PushMapKey(std::string_view(kv.key().data(), kv.key().size()));
        if (!NormalizeCell(d, kv.value())) return false;
        d.Pop();
      }
      return true;
    // Strings, booleans and null are kept as they are.
    default:
      return true;
  }
}

// Rows: each element an object whose members are added to the row already at
// that place, if any; null empties the row.
static bool DecodeJson(JsonDecoder& d, const bj::value& v, std::vector<TableRow>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return d.Fail("array", v);
  const bj::array& arr = v.get_array();
  // Resizing keeps the rows already present, so a second "rows" member merges into them by index.
  // For example, with 3 earlier rows and a new array of 2, the first two rows gain the new members
  // and the third is dropped.
  out.resize(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    d.PushIndex(i);
    const bj::value& e = arr[i];
    TableRow& row = out[i];
    // A null element empties only its own row; the other rows keep their places.
    if (e.is_null()) {
      row.clear();
    } else if (!e.is_object()) {
      return d.Fail("object", e);
    } else if (d.input_movable() && row.empty()) {
      row = std::move(const_cast<bj::object&>(e.get_object()));
      // Normalisation runs on the moved row itself, because the source object is no longer there
      // to read from.
      for (auto& kv : row) {
        d.PushMapKey(std::string_view(kv.key().data(), kv.key().size()));
        if (!NormalizeCell(d, kv.value())) return false;
        d.Pop();
      }
    } else {
      row.reserve(row.size() + e.get_object().size());
      for (const auto& kv : e.get_object()) {
        d.PushMapKey(std::string_view(kv.key().data(), kv.key().size()));
        // The cell is copied and normalised before insertion, so the input value is never changed
        // on this path.
        bj::value cell = kv.value();
        if (!NormalizeCell(d, cell)) return false;
        // A key already in the row, from an earlier member for the same row, is overwritten by the
        // later value.
        row.insert_or_assign(kv.key(), std::move(cell));
        d.Pop();
      }
    }
    d.Pop();
  }
  return true;
}

#define F QP_JSON_FIELD

// The array size must match the number of entries. Too many entries fail to compile, and too few
// leave default-built trailing fields, so adding a field means raising the count. The order here
// is the order RecordKeyTables reports.
static const std::array<JsonField<HeaderConfig>, 9> kHeaderFields = {
    F(HeaderConfig, "logo_base64", LogoBase64), F(HeaderConfig, "text", Text),
    F(HeaderConfig, "title", Title),            F(HeaderConfig, "subtitle", Subtitle),
    F(HeaderConfig, "author", Author),          F(HeaderConfig, "date", Date),
    F(HeaderConfig, "show_date", ShowDate),     F(HeaderConfig, "date_format", DateFormat),
    F(HeaderConfig, "timezone", Timezone),
};

static const std::array<JsonField<FooterConfig>, 7> kFooterFields = {
    F(FooterConfig, "username", Username),
    F(FooterConfig, "date", Date),
    F(FooterConfig, "show_page_numbers", ShowPageNumbers),
    F(FooterConfig, "custom_text", CustomText),
    F(FooterConfig, "show_date", ShowDate),
    F(FooterConfig, "date_format", DateFormat),
    F(FooterConfig, "timezone", Timezone),
};

static const std::array<JsonField<PDFOptions>, 9> kPDFOptionsFields = {
    F(PDFOptions, "format", Format),
    F(PDFOptions, "landscape", Landscape),
    F(PDFOptions, "print_background", PrintBackground),
    F(PDFOptions, "scale", Scale),
    F(PDFOptions, "margin_top", MarginTop),
    F(PDFOptions, "margin_bottom", MarginBottom),
    F(PDFOptions, "margin_left", MarginLeft),
    F(PDFOptions, "margin_right", MarginRight),
    F(PDFOptions, "prefer_css_page_size", PreferCSSPageSize),
};

// OutputHTML has no key in any request: no body can make the library write a file.
static const std::array<JsonField<GenerateRequest>, 7> kGenerateFields = {
    F(GenerateRequest, "html", HTML),         F(GenerateRequest, "css", CSS),
    F(GenerateRequest, "locale", Locale),     F(GenerateRequest, "timezone", Timezone),
    F(GenerateRequest, "header", Header),     F(GenerateRequest, "footer", Footer),
    F(GenerateRequest, "options", Options),
};

static const std::array<JsonField<TableStyleOptions>, 5> kTableStyleOptionsFields = {
    F(TableStyleOptions, "repeat_header", RepeatHeader), F(TableStyleOptions, "repeat_footer", RepeatFooter),
    F(TableStyleOptions, "striped", Striped),            F(TableStyleOptions, "bordered", Bordered),
    F(TableStyleOptions, "hover", Hover),
};

static const std::array<JsonField<TableHTMLRequest>, 9> kTableHTMLFields = {
    F(TableHTMLRequest, "table_html", TableHTML),
    F(TableHTMLRequest, "css", CSS),
    F(TableHTMLRequest, "locale", Locale),
    F(TableHTMLRequest, "timezone", Timezone),
    F(TableHTMLRequest, "header", Header),
    F(TableHTMLRequest, "footer", Footer),
    F(TableHTMLRequest, "table_options", TableOptions),
    F(TableHTMLRequest, "page_format", PageFormat),
    F(TableHTMLRequest, "landscape", Landscape),
};

static const std::array<JsonField<ColumnDefinition>, 9> kColumnFields = {
    F(ColumnDefinition, "key", Key),
    F(ColumnDefinition, "label", Label),
    F(ColumnDefinition, "align", Align),
    F(ColumnDefinition, "width", Width),
    F(ColumnDefinition, "height", Height),
    F(ColumnDefinition, "format", Format),
    F(ColumnDefinition, "foreground", Foreground),
    F(ColumnDefinition, "background", Background),
    F(ColumnDefinition, "show_text", ShowText),
};

static const std::array<JsonField<TableStyleConfig>, 5> kTableStyleConfigFields = {
    F(TableStyleConfig, "striped", Striped),
    F(TableStyleConfig, "bordered", Bordered),
    F(TableStyleConfig, "compact", Compact),
    F(TableStyleConfig, "header_color", HeaderColor),
    F(TableStyleConfig, "header_text_color", HeaderTextColor),
};

static const std::array<JsonField<TableDataRequest>, 11> kTableDataFields = {
    F(TableDataRequest, "columns", Columns),
    F(TableDataRequest, "rows", Rows),
    F(TableDataRequest, "footer_rows", FooterRows),
    F(TableDataRequest, "locale", Locale),
    F(TableDataRequest, "timezone", Timezone),
    F(TableDataRequest, "header", Header),
    F(TableDataRequest, "footer", Footer),
    F(TableDataRequest, "table_style", TableStyle),
    F(TableDataRequest, "css", CSS),
    F(TableDataRequest, "page_format", PageFormat),
    F(TableDataRequest, "landscape", Landscape),
};

static const std::array<JsonField<CSVDataRequest>, 12> kCSVDataFields = {
    F(CSVDataRequest, "csv", CSV),
    F(CSVDataRequest, "delimiter", Delimiter),
    F(CSVDataRequest, "columns", Columns),
    F(CSVDataRequest, "header_map", HeaderMap),
    F(CSVDataRequest, "locale", Locale),
    F(CSVDataRequest, "timezone", Timezone),
    F(CSVDataRequest, "header", Header),
    F(CSVDataRequest, "footer", Footer),
    F(CSVDataRequest, "table_style", TableStyle),
    F(CSVDataRequest, "css", CSS),
    F(CSVDataRequest, "page_format", PageFormat),
    F(CSVDataRequest, "landscape", Landscape),
};

#undef F

// Only the keys are copied, and they are views into the table entries, which live for the whole
// program.
template <class T, std::size_t N>
static RecordKeys KeysOf(std::string_view record, const std::array<JsonField<T>, N>& fields) {
  RecordKeys out{record, {}};
  for (const auto& f : fields) out.keys.push_back(f.key);
  return out;
}

const std::vector<RecordKeys>& RecordKeyTables() {
  // Built once, on the first call, from the same tables the decoders use.
  static const std::vector<RecordKeys> tables = {
      KeysOf("GenerateRequest", kGenerateFields),
      KeysOf("TableHTMLRequest", kTableHTMLFields),
      KeysOf("TableDataRequest", kTableDataFields),
      KeysOf("CSVDataRequest", kCSVDataFields),
      KeysOf("HeaderConfig", kHeaderFields),
      KeysOf("FooterConfig", kFooterFields),
      KeysOf("PDFOptions", kPDFOptionsFields),
      KeysOf("TableStyleOptions", kTableStyleOptionsFields),
      KeysOf("ColumnDefinition", kColumnFields),
      KeysOf("TableStyleConfig", kTableStyleConfigFields),
  };
  return tables;
}

// Every record overload below only pairs its record with its table; the unknown-key, case-folding
// and null rules live in DecodeJsonObject.
static bool DecodeJson(JsonDecoder& d, const bj::value& v, HeaderConfig& out) {
  return DecodeJsonObject(d, v, out, kHeaderFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, FooterConfig& out) {
  return DecodeJsonObject(d, v, out, kFooterFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, PDFOptions& out) {
  return DecodeJsonObject(d, v, out, kPDFOptionsFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, GenerateRequest& out) {
  return DecodeJsonObject(d, v, out, kGenerateFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableStyleOptions& out) {
  return DecodeJsonObject(d, v, out, kTableStyleOptionsFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableHTMLRequest& out) {
  return DecodeJsonObject(d, v, out, kTableHTMLFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, ColumnDefinition& out) {
  return DecodeJsonObject(d, v, out, kColumnFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableStyleConfig& out) {
  return DecodeJsonObject(d, v, out, kTableStyleConfigFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, TableDataRequest& out) {
  return DecodeJsonObject(d, v, out, kTableDataFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, CSVDataRequest& out) {
  return DecodeJsonObject(d, v, out, kCSVDataFields);
}

template <class T>
Result<T> DecodeRecord(const bj::value& v) {
  T out{};
  JsonDecoder d;
  if (!DecodeJson(d, v, out)) return d.error();
  return out;
}

// Decodes a freshly parsed value that nobody else sees, moving rows out of it.
template <class T>
static Result<T> DecodeOwned(Result<bj::value> parsed) {
  // A parse error is returned unchanged, before any decoding starts.
  if (!parsed) return parsed.error();
  T out{};
  JsonDecoder d;
  // Safe only because the parsed value is a local that no caller can see; this switch turns on the
  // move branch of the row decoder.
  d.set_input_movable(true);
  if (!DecodeJson(d, *parsed, out)) return d.error();
  return out;
}

// Unknown members are skipped unread, so a number too large for a double is
// refused only where a field or a row takes it.
template <class T>
Result<T> DecodeRequestBody(std::string_view body) {
  // whole = false stops after the first value, so trailing text after a valid body is neither read
  // nor refused.
  return DecodeOwned<T>(ParseJson(body, JsonReadOptions{.whole = false, .allow_overflow = true}));
}

template <class T>
Result<T> DecodeRequestFile(std::string_view text) {
  // Differs from the body form only in requiring nothing but white space after the value.
  return DecodeOwned<T>(ParseJson(text, JsonReadOptions{.whole = true, .allow_overflow = true}));
}

// The templates are defined only in this file, so other files can use them only for the types
// instantiated here; any other record type fails at link time.
#define QP_INSTANTIATE(T)                                     \
  template Result<T> DecodeRecord<T>(const bj::value&);       \
  template Result<T> DecodeRequestBody<T>(std::string_view);  \
  template Result<T> DecodeRequestFile<T>(std::string_view);

QP_INSTANTIATE(HeaderConfig)
QP_INSTANTIATE(FooterConfig)
QP_INSTANTIATE(PDFOptions)
QP_INSTANTIATE(GenerateRequest)
QP_INSTANTIATE(TableStyleOptions)
QP_INSTANTIATE(TableHTMLRequest)
QP_INSTANTIATE(ColumnDefinition)
QP_INSTANTIATE(TableStyleConfig)
QP_INSTANTIATE(TableDataRequest)
QP_INSTANTIATE(CSVDataRequest)

#undef QP_INSTANTIATE

}  // namespace qp::pdf
