/*
 * Writes the table fragment in one pass into a single string. BuildTable resolves each column's
 * alignment class and format once into PreparedColumn records, writes the head, then hands each
 * body and footer row to WriteRow, which looks up the row's overrides and passes every cell to
 * WriteCell. WriteCell picks a path by the resolved Kind: the Formatter for dates, numbers, money
 * and percentages, the code-tag builders for QR and bar codes, and the escaped default text for
 * anything else or when a conversion fails. The number and time parsers below read by hand and
 * accept only whole texts.
 */
#include "pdf/table_builder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"

namespace qp::pdf {

namespace bj = boost::json;

namespace {

// Written at the start of every fragment; the zor-l, zor-c and zor-r classes are the ones
// getAlignClass returns, and !important lets them override other text-align rules.
constexpr std::string_view kStyleBlock =
    "<style>"
    "  table.zor-table { width: 100%; border-collapse: collapse; }"
    "  .zor-l { text-align: left !important; }"
    "  .zor-c { text-align: center !important; }"
    "  .zor-r { text-align: right !important; }"
    "  .zor-b { font-weight: bold !important; }"
    "</style>";

// Every cell costs at least its tags; the rest is a guess at typical content,
// corrected after the first rows (see BuildTable).
constexpr size_t kCellOverhead = 26;
// Used only for the first reserve; once kSampleRows rows are written, their measured size takes
// over.
constexpr size_t kCellContentGuess = 16;
// The nine characters of "<tr>" and "</tr>".
constexpr size_t kRowOverhead = 9;
// Rows written before the buffer is resized from measurement; also the most rows counted in the
// first reserve.
constexpr size_t kSampleRows = 32;
// 128 MiB, the most the one-time resize adds at once.
constexpr size_t kMaxPresize = size_t{128} << 20;

// The currency of every money cell; no column or row setting names another.
constexpr std::string_view kCurrencyCode = "EUR";

constexpr std::string_view kQRDefaultWidth = "2cm";
constexpr std::string_view kBarcodeDefaultWidth = "4cm";
constexpr std::string_view kBarcodeDefaultHeight = "1.2cm";

// A std::string_view over the same bytes as Boost.JSON's view; nothing is copied.
std::string_view View(bj::string_view s) { return {s.data(), s.size()}; }

// Appends `s` with & < > " ' replaced, copying the runs between them whole.
void AppendEscaped(std::string& out, std::string_view s) {
  // start marks the first byte not yet copied: "a<b" appends "a", then "&lt;", then the tail "b".
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      // Ordinary bytes, UTF-8 included, are left for the next run copy.
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out.append(rep);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // 24 bytes hold the 20 digits of the largest uint64 or a sign plus 19 digits of an int64, so
  // to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The default text form, written with an explicit stack so that no nesting
// depth of a row built in code can exhaust the call stack.
template <bool kEscape>
void AppendDefault(std::string& out, const bj::value& root) {
  // kEscape true is the HTML form used in cells and code tags; false is defaultText's plain form.
  // Booleans and integers go straight to out since they hold nothing to escape.
  auto text = [&out](std::string_view s) {
    if constexpr (kEscape) {
      AppendEscaped(out, s);
    } else {
      out.append(s);
    }
  };
  // One open container: for arrays `array` is set and indexed; for objects it stays null and
  // `members` points into the object in key order. `next` is the child to write.
  struct Frame {
    const bj::array* array = nullptr;
    std::vector<const bj::key_value_pair*> members;  // objects: sorted by key
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // Scalars are written at once; a container writes its opening text and pushes a frame, so
  // nesting lives in `stack`, not the call stack. Null writes nothing at the top level, where the
  // stack is empty.
  auto open = [&](const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null:
        if (!stack.empty()) text("<nil>");
        break;
      case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
      case bj::kind::int64: AppendInt(out, v.get_int64()); break;
      case bj::kind::uint64: AppendInt(out, v.get_uint64()); break;
      case bj::kind::double_: AppendFloat(out, v.get_double()); break;
      case bj::kind::string: text(View(v.get_string())); break;
      case bj::kind::array:
        out.push_back('[');
        stack.push_back(Frame{&v.get_array(), {}, 0});
        break;
      case bj::kind::object: {
        out += "map[";
        Frame f;
        const bj::object& o = v.get_object();
        f.members.reserve(o.size());
        for (const bj::key_value_pair& kv : o) f.members.push_back(&kv);
        // Byte order makes the text independent of insertion order: {"b":[1,null],"a":true} comes
        // out as map[a:true b:[1 <nil>]].
        std::sort(f.members.begin(), f.members.end(),
                  [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                    return View(a->key()) < View(b->key());
                  });
        stack.push_back(std::move(f));
        break;
      }
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // When next reaches the child count the container is closed; arrays and objects both close
    // with "]".
    size_t n = f.array != nullptr ? f.array->size() : f.members.size();
    if (f.next == n) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    // One blank between children, none before the first.
    if (f.next > 0) out.push_back(' ');
    const bj::value* child;
    if (f.array != nullptr) {
      child = &(*f.array)[f.next];
    } else {
      const bj::key_value_pair* kv = f.members[f.next];
      // Keys go through text, so the HTML form escapes them like string values.
      text(View(kv->key()));
      out.push_back(':');
      child = &kv->value();
    }
    // next is advanced before open because open may push_back, which can reallocate `stack` and
    // leave `f` dangling.
    ++f.next;
    open(*child);  // may grow the stack; `f` is not used after this
  }
}

// One attribute of a code element: a blank, name="value".
void AppendAttr(std::string& out, std::string_view name, std::string_view value) {
  // The name is written unescaped; every name passed in this file is a literal.
  out.push_back(' ');
  out.append(name);
  out += "=\"";
  AppendEscaped(out, value);
  out.push_back('"');
}

// Empty colours are left out; show-text is written only when ShowText holds a value.
void AppendColourAttrs(std::string& out, const ColumnDefinition& col) {
  if (!col.Foreground.empty()) AppendAttr(out, "foreground", col.Foreground);
  if (!col.Background.empty()) AppendAttr(out, "background", col.Background);
  if (col.ShowText) AppendAttr(out, "show-text", *col.ShowText ? "true" : "false");
}

enum class Kind {
  kText,  // no format, or one that is not known
  kDate,
  kDateTime,
  kNumber,
  kCurrency,
  kPercentage,
  kQRCode,
  kBarcode,
};

// barcode_type becomes the bar-code type attribute and is empty for every other kind.
struct CellFormat {
  Kind kind = Kind::kText;
  std::string_view barcode_type;
};

CellFormat ResolveFormat(std::string_view format) {
  struct Entry {
    std::string_view name;
    CellFormat format;
  };
  // Names match exactly, letter case included; plain "barcode" means code128. A linear search over
  // fifteen entries.
  static constexpr Entry kFormats[] = {
      {"date", {Kind::kDate, {}}},
      {"datetime", {Kind::kDateTime, {}}},
      {"number", {Kind::kNumber, {}}},
      {"currency", {Kind::kCurrency, {}}},
      {"percentage", {Kind::kPercentage, {}}},
      {"qrcode", {Kind::kQRCode, {}}},
      {"barcode", {Kind::kBarcode, "code128"}},
      {"barcode-code128", {Kind::kBarcode, "code128"}},
      {"barcode-code39", {Kind::kBarcode, "code39"}},
      {"barcode-ean13", {Kind::kBarcode, "ean13"}},
      {"barcode-ean8", {Kind::kBarcode, "ean8"}},
      {"barcode-upca", {Kind::kBarcode, "upca"}},
      {"barcode-itf", {Kind::kBarcode, "itf"}},
      {"barcode-datamatrix", {Kind::kBarcode, "datamatrix"}},
      {"barcode-qr", {Kind::kBarcode, "qr"}},
  };
  // Empty and unknown names give the default, kText.
  if (format.empty()) return {};
  for (const Entry& e : kFormats) {
    if (e.name == format) return e.format;
  }
  return {};
}

void WriteCell(std::string& out, const locale::Formatter& formatter, const bj::value& value,
               const ColumnDefinition& col, CellFormat format) {
  // Null and the empty text leave the cell empty for every format, so no empty code element is
  // written.
  if (value.is_null()) return;
  if (value.is_string() && value.get_string().empty()) return;
  switch (format.kind) {
    case Kind::kText: break;
    case Kind::kDate:
      // A value that does not convert, such as "tomorrow" for a date or "12 kg" for a number,
      // breaks out and is written as escaped default text.
      if (auto t = toTime(value)) {
        out += formatter.FormatDate(*t);
        return;
      }
      break;
    case Kind::kDateTime:
      if (auto t = toTime(value)) {
        out += formatter.FormatDateTime(*t);
        return;
      }
      break;
    case Kind::kNumber:
      if (auto f = toFloat64(value)) {
        out += formatter.FormatNumber(*f);
        return;
      }
      break;
    case Kind::kCurrency:
      if (auto f = toFloat64(value)) {
        out += formatter.FormatCurrency(*f, kCurrencyCode);
        return;
      }
      break;
    case Kind::kPercentage:
      if (auto f = toFloat64(value)) {
        out += formatter.FormatPercentage(*f);
        return;
      }
      break;
    // Code kinds never fall back: any other value, number or text, becomes the element's content.
    case Kind::kQRCode: buildQRCodeTag(out, value, col); return;
    case Kind::kBarcode: buildBarCodeTag(out, format.barcode_type, value, col); return;
  }
  // Reached for kText and for every failed conversion.
  AppendDefault<true>(out, value);
}

// A column with what every cell of it shares, worked out once per table.
struct PreparedColumn {
  // Points into the request's Columns, so it is valid only while BuildTable runs on that request.
  const ColumnDefinition* col;
  // Views one of the literals getAlignClass returns.
  std::string_view align_class;
  CellFormat format;
};

// A missing key reads as this shared null, which WriteCell turns into an empty cell; being static,
// it can be returned by reference.
const bj::value& NullValue() {
  static const bj::value kNull;
  return kNull;
}

void WriteRow(std::string& out, const locale::Formatter& formatter, const TableRow& row,
              const std::vector<PreparedColumn>& columns) {
  out += "<tr>";
  // Looked up once per row; `any` skips the per-cell Find when the row has no overrides.
  const RowOverrides overrides = getOverrides(row);
  const bool any = !overrides.empty();
  for (const PreparedColumn& pc : columns) {
    const bj::value* found = row.if_contains(pc.col->Key);
    const bj::value& value = found != nullptr ? *found : NullValue();
    const bj::object* override = any ? overrides.Find(pc.col->Key) : nullptr;
    out += "  <td class=\"";
    if (override == nullptr) {
      out += pc.align_class;
      out += "\">";
      WriteCell(out, formatter, value, *pc.col, pc.format);
    } else {
      // The override works on a copy whose alignment and format are resolved again for this cell,
      // so the prepared column is unchanged for the next row.
      const ColumnDefinition effective = applyOverride(*pc.col, *override);
      out += getAlignClass(effective.Align);
      out += "\">";
      WriteCell(out, formatter, value, effective, ResolveFormat(effective.Format));
    }
    out += "</td>";
  }
  out += "</tr>";
}

void AppendTableTag(std::string& out, const TableStyleConfig& style) {
  out += "<table class=\"table zor-table";
  if (style.Striped) out += " table-striped";
  if (style.Bordered) out += " table-bordered";
  if (style.Compact) out += " table-sm";
  out += "\">";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exponents beyond this are out of range anyway; clamping keeps the
// arithmetic below from overflowing on texts like 1e99999999999999999999.
constexpr int64_t kExponentClamp = 1'000'000'000;

// Checks the mantissa/exponent syntax of `s` (no sign, no 0x prefix) and
// works out whether its value is at least 1 in magnitude: the sign of the
// position of its leading significant digit, counted in `digit_bits` bits
// per mantissa digit plus the exponent (decimal: digit_bits 1 with a decimal
// exponent; hex: 4 with a binary exponent). Returns false for bad syntax.
bool ScanNumber(std::string_view s, bool hex, bool& all_zero, int64_t& magnitude) {
  size_t i = 0;
  int64_t int_digits = 0;
  // "0.05" has three digits, first_nonzero 2 and int_digits 1.
  int64_t first_nonzero = -1;  // index among all mantissa digits
  int64_t count = 0;
  bool saw_point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (saw_point) return false;
      saw_point = true;
      continue;
    }
    if (!(hex ? IsHexDigit(c) : IsDigit(c))) break;
    if (c != '0' && first_nonzero < 0) first_nonzero = count;
    ++count;
    if (!saw_point) ++int_digits;
  }
  // At least one mantissa digit: "." and "e5" fail.
  if (count == 0) return false;
  int64_t exp = 0;
  const char exp_char = hex ? 'p' : 'e';
  // exp_char - 'a' + 'A' is the capital form, E or P.
  if (i < s.size() && (s[i] == exp_char || s[i] == exp_char - 'a' + 'A')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    // "1e" and "1e+" fail: the exponent needs a digit.
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Past the clamp, digits are read but not added, so exp stays below ten times the clamp.
      if (exp < kExponentClamp) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  // Anything left over, such as a blank or a unit, fails.
  if (i != s.size()) return false;
  all_zero = first_nonzero < 0;
  // "0.05" gives (1 - 2) + 0 = -1; "12.5e3" gives (2 - 0) + 3 = 5.
  if (!all_zero) magnitude = (int_digits - first_nonzero) * (hex ? 4 : 1) + exp;
  return true;
}

}  // namespace

TableBuilder NewTableBuilder(const locale::Formatter& formatter) { return TableBuilder(formatter); }

// Head, body and optional foot are written in that order into one string; the Result never holds
// an error.
Result<std::string> TableBuilder::BuildTable(const TableDataRequest& req) const {
  const TableStyleConfig& style = req.TableStyle;
  std::vector<PreparedColumn> columns;
  columns.reserve(req.Columns.size());
  size_t header_size = 0;
  for (const ColumnDefinition& col : req.Columns) {
    columns.push_back({&col, getAlignClass(col.Align), ResolveFormat(col.Format)});
    // A rough per-column allowance plus the label and width texts the head copies.
    header_size += 64 + col.Label.size() + col.Width.size();
  }

  // Footer rows are counted so the sizing covers the whole fragment.
  const size_t body_rows = req.Rows.size() + req.FooterRows.size();
  // Five columns give 9 + 5 × (26 + 16) = 219 bytes per row.
  const size_t per_row = kRowOverhead + columns.size() * (kCellOverhead + kCellContentGuess);
  std::string out;
  out.reserve(kStyleBlock.size() + 128 + header_size +
              columns.size() * (style.HeaderColor.size() + style.HeaderTextColor.size()) +
              std::min(body_rows, kSampleRows) * per_row);

  out += kStyleBlock;
  AppendTableTag(out, style);

  out += "<thead><tr>";
  for (const PreparedColumn& pc : columns) {
    const ColumnDefinition& col = *pc.col;
    out += "  <th class=\"";
    out += pc.align_class;
    out.push_back('"');
    // The style attribute appears only when one of its three parts is set; each value is escaped.
    if (!col.Width.empty() || !style.HeaderColor.empty() || !style.HeaderTextColor.empty()) {
      out += " style=\"";
      if (!col.Width.empty()) {
        out += "width: ";
        AppendEscaped(out, col.Width);
        out.push_back(';');
      }
      if (!style.HeaderColor.empty()) {
        out += " background-color: ";
        AppendEscaped(out, style.HeaderColor);
        out.push_back(';');
      }
      if (!style.HeaderTextColor.empty()) {
        out += " color: ";
        AppendEscaped(out, style.HeaderTextColor);
        out.push_back(';');
      }
      out.push_back('"');
    }
    out.push_back('>');
    AppendEscaped(out, col.Label);
    out += "</th>";
  }
  out += "</tr></thead>";

  out += "<tbody>";
  // Lets the loop measure exactly what the sampled rows took.
  const size_t rows_start = out.size();
  for (size_t i = 0; i < req.Rows.size(); ++i) {
    // Happens once, at the 33rd row; tables with at most kSampleRows rows never resize here.
    if (i == kSampleRows) {
      // Rows of one table tend to be alike, so the first ones tell how much
      // the rest will need better than a guess. The buffer is sized once
      // here: a growth step would copy everything written so far into a
      // buffer twice the size, and on a large table that costs more than
      // writing the rows.
      // A few huge rows in front of many small ones must not make it ask
      // for an absurd amount at once; past the cap, the buffer grows by
      // doubling as usual.
      const size_t per_sampled_row = (out.size() - rows_start) / kSampleRows;
      // Counts the remaining body rows and every footer row; it is at least 1, since reaching this
      // index means Rows holds more rows, so the division below is defined.
      const size_t rest = body_rows - kSampleRows;
      size_t extra = kMaxPresize;
      // Comparing before multiplying keeps rest × per_sampled_row from overflowing. Example: 1,032
      // rows whose first 32 took 6,400 bytes give 200 per row, rest 1,000, and extra 200,000 +
      // 25,000 + 64 = 225,064 bytes.
      if (per_sampled_row <= kMaxPresize / rest) {
        extra = std::min(kMaxPresize, rest * per_sampled_row + rest * per_sampled_row / 8 + 64);
      }
      // Reserves only when the buffer would otherwise have to grow.
      if (out.size() + extra > out.capacity()) out.reserve(out.size() + extra);
    }
    WriteRow(out, formatter_, req.Rows[i], columns);
  }
  out += "</tbody>";

  if (!req.FooterRows.empty()) {
    out += "<tfoot>";
    // Footer rows use the same prepared columns and per-row overrides as body rows.
    for (const TableRow& row : req.FooterRows) WriteRow(out, formatter_, row, columns);
    out += "</tfoot>";
  }
  out += "</table>";
  return out;
}

void TableBuilder::formatValue(std::string& out, const bj::value& value,
                               const ColumnDefinition& col) const {
  // Unlike the table path, the format is resolved on every call.
  WriteCell(out, formatter_, value, col, ResolveFormat(col.Format));
}

std::string buildTableTag(const TableStyleConfig& style) {
  std::string out;
  AppendTableTag(out, style);
  return out;
}

namespace {

// Whether `text` lower-cases to `lower` (ASCII letters only). Full case
// mapping adds one more way to spell "right": U+0130, the capital I with a
// dot, lower-cases to a plain i.
bool LowersTo(std::string_view text, std::string_view lower) {
  // i walks `text` and may move two bytes for one letter of `lower`.
  size_t i = 0;
  for (char want : lower) {
    if (i >= text.size()) return false;
    // Only where `lower` has an i: the two UTF-8 bytes of U+0130 count as one i, so "RİGHT" gives
    // zor-r.
    if (want == 'i' && text.substr(i, 2) == "\xC4\xB0") {
      i += 2;
      continue;
    }
    char c = text[i++];
    // Only ASCII letters are folded; other bytes must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want) return false;
  }
  // The whole text must be used: "right " or "righter" do not match.
  return i == text.size();
}

}  // namespace

std::string_view getAlignClass(std::string_view align) {
  // Right is tried first; anything unmatched, the empty text included, is left-aligned.
  if (LowersTo(align, "right")) return "zor-r";
  if (LowersTo(align, "center")) return "zor-c";
  return "zor-l";
}

const bj::object* RowOverrides::Find(std::string_view key) const {
  // Nothing is found for a default RowOverrides or a row whose columns_override is missing or not
  // an object.
  if (table_ == nullptr) return nullptr;
  const bj::value* v = table_->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

bool RowOverrides::empty() const { return table_ == nullptr || table_->empty(); }

RowOverrides getOverrides(const TableRow& row) {
  const bj::value* v = row.if_contains("columns_override");
  return RowOverrides(v != nullptr ? v->if_object() : nullptr);
}

ColumnDefinition applyOverride(const ColumnDefinition& col, const bj::object& override) {
  ColumnDefinition out = col;
  struct TextField {
    std::string_view key;
    std::string ColumnDefinition::*field;
  };
  // Pairs each override key with the member it replaces, so the six text fields share one loop.
  static constexpr TextField kTextFields[] = {
      {"format", &ColumnDefinition::Format},         {"align", &ColumnDefinition::Align},
      {"width", &ColumnDefinition::Width},           {"height", &ColumnDefinition::Height},
      {"foreground", &ColumnDefinition::Foreground}, {"background", &ColumnDefinition::Background},
  };
  for (const TextField& f : kTextFields) {
    // A number or null under "width" is ignored; "" does clear the field.
    if (const bj::value* v = override.if_contains(f.key); v != nullptr && v->is_string()) {
      out.*f.field = View(v->get_string());
    }
  }
  // Only a JSON boolean counts; the text "true" is ignored.
  if (const bj::value* v = override.if_contains("show_text"); v != nullptr && v->is_bool()) {
    out.ShowText = v->get_bool();
  }
  return out;
}

std::optional<double> toFloat64(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::double_: return value.get_double();
    // Integers beyond 2^53 round to the nearest double.
    case bj::kind::int64: return static_cast<double>(value.get_int64());
    case bj::kind::uint64: return static_cast<double>(value.get_uint64());
    case bj::kind::string: return parseFloatText(View(value.get_string()));
    default: return std::nullopt;
  }
}

std::optional<double> parseFloatText(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accepted with either sign and without digits, so checked before ScanNumber.
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) return negative ? -kInf : kInf;
  // Like the words above, but a signed NaN is not a number.
  if (s.size() == text.size() && EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // A bare "0x" is not taken as hex; read as decimal, it then fails in ScanNumber.
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  bool all_zero = false;
  int64_t magnitude = 0;
  // The syntax is checked first because from_chars would read forms rejected here, such as "-nan"
  // after its sign is removed.
  if (!ScanNumber(s, hex, all_zero, magnitude)) return std::nullopt;

  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars reports both overflow and underflow this way and leaves v unwritten. "1e400" has
  // magnitude 1 - 0 + 400 = 401 and fails; "1e-400" has -399 and becomes 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large fails.
    if (all_zero || magnitude > 0) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // The sign goes on last, since ScanNumber and from_chars see the text without it.
  return negative ? -v : v;
}

std::optional<DateTime> toTime(const bj::value& value) {
  if (!value.is_string()) return std::nullopt;
  return parseTimeText(View(value.get_string()));
}

namespace {

// Exactly n digits; out is written only on success, and n of at most 4 cannot overflow int.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// 2000 is a leap year, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12; ReadDate's && order checks that before calling.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nano = 0;
};

// YYYY-MM-DD at the start of `s`, a real date.
bool ReadDate(std::string_view s, Civil& c) {
  // Only ten characters are checked; the caller decides what may follow. "2024-02-30" fails: that
  // February has 29 days.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!ReadDigits(s, 0, 4, c.year) || !ReadDigits(s, 5, 2, c.month) || !ReadDigits(s, 8, 2, c.day)) {
    return false;
  }
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= DaysIn(c.month, c.year);
}

// hh:mm:ss[.frac] from `pos`; leaves `pos` after what it read.
bool ReadClock(std::string_view s, size_t& pos, Civil& c) {
  // Second 60 is rejected as well.
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  if (!ReadDigits(s, pos, 2, c.hour) || !ReadDigits(s, pos + 3, 2, c.minute) ||
      !ReadDigits(s, pos + 6, 2, c.second)) {
    return false;
  }
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  pos += 8;
  // A separator without a following digit is not consumed, so "14:05:09." leaves pos on the point
  // and the caller fails.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && IsDigit(s[pos + 1])) {
    ++pos;
    constexpr int kNanoDigits = 9;
    int digits = 0;
    int nano = 0;
    for (; pos < s.size() && IsDigit(s[pos]); ++pos) {
      if (digits < kNanoDigits) {
        nano = nano * 10 + (s[pos] - '0');
        ++digits;
      }
    }
    // Pads to nine digits: ".5" reads 5 and becomes 500,000,000 ns.
    for (; digits < kNanoDigits; ++digits) nano *= 10;
    c.nano = nano;
  }
  return true;
}

DateTime Make(const Civil& c, Zone zone) {
  return DateTime::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nano,
                             std::move(zone));
}

}  // namespace

std::optional<DateTime> parseTimeText(std::string_view s) {
  Civil c;
  if (!ReadDate(s, c)) return std::nullopt;
  if (s.size() == 10) return Make(c, Zone());
  // s[10] exists: ReadDate needs ten characters and exactly ten returned above.
  if (s[10] == 'T') {
    size_t pos = 11;
    if (!ReadClock(s, pos, c)) return std::nullopt;
    std::string_view zone = s.substr(pos);
    // Only a capital Z; an empty remainder fails the size test below, so this form needs a zone.
    if (zone == "Z") return Make(c, Zone());
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !ReadDigits(zone, 1, 2, oh) || !ReadDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives (5 × 60 + 30) × 60 = 19,800 seconds; "-05:30" gives -19,800.
    int offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
    return Make(c, FixedZone("", offset));
  }
  // No zone here: pos must reach the end.
  if (s[10] == ' ') {
    size_t pos = 11;
    if (!ReadClock(s, pos, c) || pos != s.size()) return std::nullopt;
    return Make(c, Zone());
  }
  // Any other separator, a lowercase t included, fails.
  return std::nullopt;
}

std::string defaultText(const bj::value& value) {
  std::string out;
  AppendDefault<false>(out, value);
  return out;
}

void appendDefaultTextEscaped(std::string& out, const bj::value& value) {
  AppendDefault<true>(out, value);
}

void buildQRCodeTag(std::string& out, const bj::value& value, const ColumnDefinition& col) {
  out += "<qr-code";
  // A column with only a height gets no width attribute.
  if (!col.Width.empty()) {
    AppendAttr(out, "width", col.Width);
  } else if (col.Height.empty()) {
    AppendAttr(out, "width", kQRDefaultWidth);
  }
  if (!col.Height.empty()) AppendAttr(out, "height", col.Height);
  AppendColourAttrs(out, col);
  out.push_back('>');
  // The escaped default text is the content, so the number 42 becomes "42".
  AppendDefault<true>(out, value);
  out += "</qr-code>";
}

void buildBarCodeTag(std::string& out, std::string_view type, const bj::value& value,
                     const ColumnDefinition& col) {
  out += "<bar-code";
  // Escaped like every attribute value, since callers may pass any type text.
  AppendAttr(out, "type", type);
  // Unlike the QR tag, each size falls back on its own.
  AppendAttr(out, "width", col.Width.empty() ? kBarcodeDefaultWidth : std::string_view(col.Width));
  AppendAttr(out, "height",
             col.Height.empty() ? kBarcodeDefaultHeight : std::string_view(col.Height));
  AppendColourAttrs(out, col);
  out.push_back('>');
  AppendDefault<true>(out, value);
  out += "</bar-code>";
}

}  // namespace qp::pdf
