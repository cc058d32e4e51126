/*
 * Tests the table builder, which turns a table request (columns, rows, optional footer rows and a
 * table style) into an HTML fragment: a fixed style block, a table tag with style classes, a
 * header row, a body and an optional footer. Helpers decode request JSON, build it with a locale
 * formatter and cut out the body, so most cases compare exact markup. Other cases call the
 * builder's helpers directly: class order, alignment mapping, row overrides, default text for JSON
 * values, and number and time parsing. The last tests check very deep values, one builder shared
 * by several threads, and seeded random rows that must yield one cell per column and no injected
 * tag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "locale/formatter.hpp"
#include "pdf/records.hpp"
#include "pdf/table_builder.hpp"

namespace qp::pdf {
namespace {

namespace bj = boost::json;

// The style block that opens every built fragment; expected outputs are written as this prefix
// followed by the table markup.
constexpr std::string_view kStyle =
    "<style>  table.zor-table { width: 100%; border-collapse: collapse; }"
    "  .zor-l { text-align: left !important; }  .zor-c { text-align: center !important; }"
    "  .zor-r { text-align: right !important; }  .zor-b { font-weight: bold !important; }</style>";

// A request read the way the service reads it, so every number is a double.
TableDataRequest Request(std::string_view json) {
  auto r = DecodeRequestBody<TableDataRequest>(json);
  // On a decode failure the test records the error together with the offending JSON, then
  // continues with an empty request so later checks still run instead of dereferencing a failed
  // result.
  EXPECT_TRUE(r) << r.error().text() << " in " << json;
  return r ? *r : TableDataRequest{};
}

// Each call makes a new builder with a formatter for the given locale, so cases in different
// locales never share state; a failed build is recorded and gives an empty string.
std::string Build(const TableDataRequest& req, std::string_view locale = "en-US") {
  auto html = NewTableBuilder(locale::NewFormatter(locale)).BuildTable(req);
  EXPECT_TRUE(html);
  return html ? *html : std::string();
}

// The body of a table with one column and one row: the cells only.
std::string Body(std::string_view json) {
  std::string html = Build(Request(json), "en-US");
  // Both tags must be found, otherwise a message holding the whole fragment is returned; it can
  // never equal an expected body, so the failure shows the markup.
  size_t from = html.find("<tbody>");
  size_t to = html.find("</tbody>");
  if (from == std::string::npos || to == std::string::npos) return "no body in " + html;
  // The body starts 7 characters after "<tbody>" and ends where "</tbody>" begins; for
  // "<tbody>X</tbody>" from is 0, to is 8 and substr(7, 1) gives "X".
  return html.substr(from + 7, to - from - 7);
}

TEST(TableBuilder, WholeFragmentWithAndWithoutFooter) {
  // The second row checks that text is escaped and that "n/a", which is not a number, is written
  // unchanged under the number format, while 2 becomes 2.00.
  std::string json = R"({
    "columns": [{"key": "name", "label": "Name & Co", "width": "30%"},
                {"key": "qty", "label": "Qty", "align": "right", "format": "number"}],
    "rows": [{"name": "Ann", "qty": 2}, {"name": "<b>", "qty": "n/a"}],
    "table_style": {"striped": true, "compact": true, "header_color": "#eee", "header_text_color": "#111"}
  })";
  // The Qty header has no width, so its style starts with a blank; both builds below share this
  // prefix, which shows the footer only adds a tfoot before the closing table tag.
  const std::string head =
      std::string(kStyle) +
      "<table class=\"table zor-table table-striped table-sm\"><thead><tr>"
      "  <th class=\"zor-l\" style=\"width: 30%; background-color: #eee; color: #111;\">Name &amp; Co</th>"
      "  <th class=\"zor-r\" style=\" background-color: #eee; color: #111;\">Qty</th></tr></thead>"
      "<tbody><tr>  <td class=\"zor-l\">Ann</td>  <td class=\"zor-r\">2.00</td></tr>"
      "<tr>  <td class=\"zor-l\">&lt;b&gt;</td>  <td class=\"zor-r\">n/a</td></tr></tbody>";
  EXPECT_EQ(Build(Request(json)), head + "</table>");

  // rfind('}') finds the outermost closing brace, so footer_rows becomes one more top-level member
  // after table_style.
  json.insert(json.rfind('}'), R"(, "footer_rows": [{"name": "Total", "qty": 2}])");
  EXPECT_EQ(Build(Request(json)),
            head + "<tfoot><tr>  <td class=\"zor-l\">Total</td>  <td class=\"zor-r\">2.00</td></tr></tfoot></table>");

  // No columns and no rows still make a whole, empty table.
  EXPECT_EQ(Build(Request("{}")), std::string(kStyle) +
                                      "<table class=\"table zor-table\"><thead><tr></tr></thead>"
                                      "<tbody></tbody></table>");
}

TEST(TableBuilder, TableTagClassesInFixedOrder) {
  struct Case {
    bool striped, bordered, compact;
    const char* want;
  } cases[] = {
      {false, false, false, "<table class=\"table zor-table\">"},
      {true, false, false, "<table class=\"table zor-table table-striped\">"},
      {false, true, true, "<table class=\"table zor-table table-bordered table-sm\">"},
      {true, true, true, "<table class=\"table zor-table table-striped table-bordered table-sm\">"},
  };
  // buildTableTag is called directly; the expected strings show the flags always appear in the
  // order striped, bordered, compact, with compact written as table-sm.
  for (const Case& c : cases) {
    TableStyleConfig style;
    style.Striped = c.striped;
    style.Bordered = c.bordered;
    style.Compact = c.compact;
    EXPECT_EQ(buildTableTag(style), c.want);
  }
}

TEST(TableBuilder, AlignClasses) {
  struct Case {
    const char* align;
    const char* want;
  } cases[] = {
      {"right", "zor-r"},   {"RIGHT", "zor-r"}, {"Center", "zor-c"}, {"center", "zor-c"},
      {"centre", "zor-l"},  {"justify", "zor-l"}, {"left", "zor-l"}, {"", "zor-l"},
      {" right", "zor-l"}, {"right ", "zor-l"}, {"rig", "zor-l"}, {"rightt", "zor-l"},
      {"R\xC4\xB0GHT", "zor-r"},  // the dotted capital I lower-cases to i
      {"r\xC4ght", "zor-l"},
  };
  // Only "right" and "center", compared without regard to case, select a class of their own;
  // padding, other spellings, partial words and the malformed byte sequence all fall back to the
  // left class.
  for (const Case& c : cases) EXPECT_EQ(getAlignClass(c.align), c.want) << c.align;
}

TEST(TableBuilder, HeaderCells) {
  struct Case {
    const char* column;
    const char* style;
    const char* want;
  } cases[] = {
      {R"({"key": "k", "label": "L"})", "{}", "  <th class=\"zor-l\">L</th>"},
      // The key never stands in for a missing label.
      {R"({"key": "k"})", "{}", "  <th class=\"zor-l\"></th>"},
      {R"({"key": "k", "label": "\"it's\"", "align": "center", "width": "2cm"})", "{}",
       "  <th class=\"zor-c\" style=\"width: 2cm;\">&#34;it&#39;s&#34;</th>"},
      // Without a width the style begins with a blank.
      {R"({"key": "k", "label": "L"})", R"({"header_color": "red"})",
       "  <th class=\"zor-l\" style=\" background-color: red;\">L</th>"},
      {R"({"key": "k", "label": "L"})", R"({"header_text_color": "#fff"})",
       "  <th class=\"zor-l\" style=\" color: #fff;\">L</th>"},
      // A quote in a column setting cannot close the attribute.
      {R"({"key": "k", "label": "L", "width": "1cm\" onclick=\"x"})", "{}",
       "  <th class=\"zor-l\" style=\"width: 1cm&#34; onclick=&#34;x;\">L</th>"},
  };
  // Each case builds a request with one column and no rows, then looks for the whole header row;
  // the style lists width, background and text colour in that order, each as "name: value;".
  for (const Case& c : cases) {
    std::string html = Build(Request(std::string(R"({"columns": [)") + c.column +
                                     "], \"table_style\": " + c.style + "}"));
    EXPECT_NE(html.find(std::string("<thead><tr>") + c.want + "</tr></thead>"), std::string::npos)
        << c.column << "\n" << html;
  }
}

// Each case builds one column keyed "v" and one row, then searches for that row's single cell; the
// locale selects the separators and symbol placement of the number, currency, percentage and date
// forms.
TEST(TableBuilder, CellFormats) {
  struct Case {
    const char* locale;
    const char* column;  // members besides the key "v"
    const char* value;   // JSON
    const char* want;    // cell content
  } cases[] = {
      // No format: the default text, escaped.
      {"en-US", "", "42", "42"},
      {"en-US", "", "1234567", "1.234567e+06"},
      {"en-US", "", "0.00001", "1e-05"},
      {"en-US", "", "false", "false"},
      {"en-US", "", "0", "0"},
      {"en-US", "", "null", ""},
      {"en-US", "", "\"\"", ""},
      {"en-US", "", "\"<b>&'\\\"\"", "&lt;b&gt;&amp;&#39;&#34;"},
      {"en-US", "", "[1, \"a\", null]", "[1 a &lt;nil&gt;]"},
      {"en-US", "", R"({"b": "x", "a": 1})", "map[a:1 b:x]"},
      {"en-US", R"("format": "Number")", "5", "5"},  // names are case-sensitive
      {"en-US", R"("format": "unknown")", "5", "5"},
      // Numbers.
      {"en-US", R"("format": "number")", "1234.5", "1234.50"},
      {"de-DE", R"("format": "number")", "1234567", "1234567,00"},
      {"en-US", R"("format": "number")", "\"1e3\"", "1000.00"},
      {"en-US", R"("format": "number")", "\"-.5\"", "-0.50"},
      {"en-US", R"("format": "number")", "\"0x1.8p1\"", "3.00"},
      {"en-US", R"("format": "number")", "\"INF\"", "+Inf"},
      {"en-US", R"("format": "number")", "\"nan\"", "NaN"},
      {"en-US", R"("format": "number")", "\"n/a\"", "n/a"},
      {"en-US", R"("format": "number")", "\"1,234\"", "1,234"},
      {"en-US", R"("format": "number")", "\" 12\"", " 12"},
      {"en-US", R"("format": "number")", "\"12kg\"", "12kg"},
      {"en-US", R"("format": "number")", "\"1e400\"", "1e400"},
      {"en-US", R"("format": "number")", "true", "true"},
      {"en-US", R"("format": "number")", "[1]", "[1]"},
      // Money is always in euros.
      {"en-US", R"("format": "currency")", "1234.5", "€1234.50"},
      {"", R"("format": "currency")", "1234.5", "1234.50 EUR"},
      {"de-DE", R"("format": "currency")", "\"-5\"", "-5,00 €"},
      {"en-US", R"("format": "percentage")", "0.125", "12.50%"},
      {"de-DE", R"("format": "percentage")", "\"0.125\"", "12,50 %"},
      // Dates keep the offset their text carries.
      {"en-US", R"("format": "date")", "\"2025-12-31T23:30:00-05:00\"", "12/31/2025"},
      {"en-US", R"("format": "datetime")", "\"2025-12-31\"", "12/31/2025 12:00:00 AM"},
      {"de-DE", R"("format": "datetime")", "\"2025-12-31 14:05:09.5\"", "31.12.2025 14:05:09"},
      {"en-US", R"("format": "datetime")", "\"2025-12-31T14:05:09.123Z\"", "12/31/2025 02:05:09 PM"},
      {"en-US", R"("format": "date")", "\"2025-02-30\"", "2025-02-30"},
      {"en-US", R"("format": "date")", "\"31.12.2025\"", "31.12.2025"},
      {"en-US", R"("format": "date")", "1767225600", "1.7672256e+09"},
      // Codes.
      {"en-US", R"("format": "qrcode")", "\"ABC-1\"", "<qr-code width=\"2cm\">ABC-1</qr-code>"},
      {"en-US", R"("format": "qrcode", "height": "3cm")", "\"x\"", "<qr-code height=\"3cm\">x</qr-code>"},
      {"en-US", R"("format": "qrcode", "width": "1cm", "height": "2cm", "foreground": "red",
                  "background": "#fff", "show_text": false)",
       "\"a<b\"",
       "<qr-code width=\"1cm\" height=\"2cm\" foreground=\"red\" background=\"#fff\" show-text=\"false\">"
       "a&lt;b</qr-code>"},
      {"en-US", R"("format": "qrcode")", "null", ""},
      {"en-US", R"("format": "barcode")", "\"A1\"",
       "<bar-code type=\"code128\" width=\"4cm\" height=\"1.2cm\">A1</bar-code>"},
      {"en-US", R"("format": "barcode-code128", "show_text": true)", "\"A1\"",
       "<bar-code type=\"code128\" width=\"4cm\" height=\"1.2cm\" show-text=\"true\">A1</bar-code>"},
      {"en-US", R"("format": "barcode-code39", "width": "5cm")", "\"A1\"",
       "<bar-code type=\"code39\" width=\"5cm\" height=\"1.2cm\">A1</bar-code>"},
      {"en-US", R"("format": "barcode-ean13")", "4006381333931",
       "<bar-code type=\"ean13\" width=\"4cm\" height=\"1.2cm\">4.006381333931e+12</bar-code>"},
      {"en-US", R"("format": "barcode-ean8")", "\"12345\"",
       "<bar-code type=\"ean8\" width=\"4cm\" height=\"1.2cm\">12345</bar-code>"},
      {"en-US", R"("format": "barcode-upca", "foreground": "blue")", "\"1\"",
       "<bar-code type=\"upca\" width=\"4cm\" height=\"1.2cm\" foreground=\"blue\">1</bar-code>"},
      {"en-US", R"("format": "barcode-itf", "background": "#eee")", "\"12\"",
       "<bar-code type=\"itf\" width=\"4cm\" height=\"1.2cm\" background=\"#eee\">12</bar-code>"},
      {"en-US", R"("format": "barcode-datamatrix", "height": "2cm")", "\"dm\"",
       "<bar-code type=\"datamatrix\" width=\"4cm\" height=\"2cm\">dm</bar-code>"},
      {"en-US", R"("format": "barcode-qr")", "\"q\"",
       "<bar-code type=\"qr\" width=\"4cm\" height=\"1.2cm\">q</bar-code>"},
      {"en-US", R"("format": "barcode-qr", "width": "3cm\"><script>")", "\"q\"",
       "<bar-code type=\"qr\" width=\"3cm&#34;&gt;&lt;script&gt;\" height=\"1.2cm\">q</bar-code>"},
  };
  for (const Case& c : cases) {
    // A first character of zero means no extra column members, so no comma is added before the
    // closing brace.
    std::string col = std::string(R"({"key": "v")") + (*c.column ? ", " : "") + c.column + "}";
    TableDataRequest req = Request(std::string(R"({"columns": [)") + col + R"(], "rows": [{"v": )" +
                                   c.value + "}]}");
    std::string html = Build(req, c.locale);
    // The column has no align member, so the cell always carries the left class.
    std::string want = std::string("<tbody><tr>  <td class=\"zor-l\">") + c.want + "</td></tr></tbody>";
    EXPECT_NE(html.find(want), std::string::npos) << c.column << " / " << c.value << "\n" << html;
  }
}

// A row missing a column's key gets an empty cell even under the qrcode format, and a row key with
// no column, such as "c", adds no cell.
TEST(TableBuilder, MissingKeysGiveEmptyCells) {
  EXPECT_EQ(Body(R"({"columns": [{"key": "a", "format": "qrcode"}, {"key": "b", "align": "right"}],
                    "rows": [{}, {"a": "x", "c": 1}]})"),
            "<tr>  <td class=\"zor-l\"></td>  <td class=\"zor-r\"></td></tr>"
            "<tr>  <td class=\"zor-l\"><qr-code width=\"2cm\">x</qr-code></td>  <td class=\"zor-r\"></td></tr>");
}

TEST(TableBuilder, RowOverrides) {
  struct Case {
    const char* name;
    const char* override;  // the row's columns_override value
    const char* want;      // the row's one cell
  } cases[] = {
      {"format and width", R"({"v": {"format": "qrcode", "width": "3cm"}})",
       "<td class=\"zor-l\"><qr-code width=\"3cm\">12</qr-code></td>"},
      {"align", R"({"v": {"align": "Right"}})", "<td class=\"zor-r\">12.00</td>"},
      {"empty text replaces", R"({"v": {"format": ""}})", "<td class=\"zor-l\">12</td>"},
      {"wrong types ignored", R"({"v": {"format": 1, "align": true, "show_text": "false"}})",
       "<td class=\"zor-l\">12.00</td>"},
      {"show_text boolean", R"({"v": {"format": "barcode", "show_text": false, "height": ""}})",
       "<td class=\"zor-l\"><bar-code type=\"code128\" width=\"4cm\" height=\"1.2cm\" show-text=\"false\">12</bar-code></td>"},
      {"unknown members ignored", R"({"v": {"key": "other", "label": "x", "colour": "red"}})",
       "<td class=\"zor-l\">12.00</td>"},
      {"entry not an object", R"({"v": "qrcode"})", "<td class=\"zor-l\">12.00</td>"},
      {"table not an object", R"([{"v": {"format": "qrcode"}}])", "<td class=\"zor-l\">12.00</td>"},
      {"other column", R"({"w": {"format": "qrcode"}})", "<td class=\"zor-l\">12.00</td>"},
  };
  // Only the first row carries the override; the second row, without one, must still show the
  // column's own number format, which proves the override does not change the column for later
  // rows.
  for (const Case& c : cases) {
    std::string json = R"({"columns": [{"key": "v", "label": "V", "format": "number"}],
                           "rows": [{"v": 12, "columns_override": )" +
                       std::string(c.override) + R"(}, {"v": 12}]})";
    // For example the "empty text replaces" case sets format to "" for the first row, so 12 is
    // written in default text, while the second row still reads 12.00.
    EXPECT_EQ(Body(json), std::string("<tr>  ") + c.want + "</tr><tr>  <td class=\"zor-l\">12.00</td></tr>")
        << c.name;
  }

  // Footer rows take their own overrides; the header never does.
  std::string html = Build(Request(R"({
    "columns": [{"key": "v", "label": "V", "width": "1cm"}],
    "rows": [{"v": "a"}],
    "footer_rows": [{"v": "b", "columns_override": {"v": {"align": "center", "format": "qrcode"}}}]})"));
  // The footer override selects the centre class and the qrcode format, and the code takes the
  // column's 1cm width; the header row keeps the column's own setting.
  EXPECT_NE(html.find("<thead><tr>  <th class=\"zor-l\" style=\"width: 1cm;\">V</th></tr></thead>"
                      "<tbody><tr>  <td class=\"zor-l\">a</td></tr></tbody>"
                      "<tfoot><tr>  <td class=\"zor-c\"><qr-code width=\"1cm\">b</qr-code></td></tr></tfoot>"),
            std::string::npos)
      << html;
}

TEST(TableBuilder, ApplyOverrideLeavesTheColumnAlone) {
  ColumnDefinition col;
  col.Key = "k";
  col.Width = "2cm";
  col.ShowText = true;
  bj::object o{{"width", ""}, {"show_text", false}, {"foreground", "red"}};
  // applyOverride returns a changed copy: an empty string and false are applied as values, not
  // treated as absent, and the column passed in keeps its width and show_text.
  ColumnDefinition eff = applyOverride(col, o);
  EXPECT_EQ(eff.Width, "");
  EXPECT_EQ(eff.ShowText, false);
  EXPECT_EQ(eff.Foreground, "red");
  EXPECT_EQ(col.Width, "2cm");
  EXPECT_EQ(col.ShowText, true);
}

TEST(TableBuilder, DefaultTextForms) {
  struct Case {
    bj::value value;
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {true, "true"},
      {"a b", "a b"},
      {2.5, "2.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {-1.5e-7, "-1.5e-07"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      // Integers in rows built in code keep their digits.
      {bj::value(std::int64_t{-1234567}), "-1234567"},
      {bj::value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {bj::array{}, "[]"},
      {bj::array{1.0, "x y", nullptr, bj::array{false}}, "[1 x y <nil> [false]]"},
      {bj::object{}, "map[]"},
      // Byte order: capitals before lower case, a prefix first.
      {bj::object{{"b", 1.0}, {"a", nullptr}, {"B", "x"}, {"ab", bj::object{{"z", bj::array{}}}}},
       "map[B:x a:<nil> ab:map[z:[]] b:1]"},
  };
  // Doubles get the shortest text that reads back to the same value, switching to an exponent at
  // 1e6; infinity is "+Inf"; null is empty at the top level but "<nil>" inside an array; objects
  // print as map[key:value] with keys sorted by byte.
  for (const Case& c : cases) EXPECT_EQ(defaultText(c.value), c.want) << bj::serialize(c.value);
}

TEST(TableBuilder, ParseFloatText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } ok[] = {
      {"1e3", 1000},   {"-2.5", -2.5},      {".5", 0.5},          {"+3", 3},
      {"5.", 5},       {"1E-2", 0.01},      {"007", 7},           {"0x1p-2", 0.25},
      {"0X1.8P1", 3},  {"-0x.8p0", -0.5},   {"inf", inf},         {"-Infinity", -inf},
      {"+INF", inf},   {"1e-400", 0},       {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  // Accepted text covers signs, a missing whole or fraction part, a hex mantissa with a p
  // exponent, and infinity in any case; an underflow such as 1e-400 gives 0 rather than failing.
  for (const Case& c : ok) {
    auto v = parseFloatText(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // NaN has no equal, so it is checked with isnan; "-0" must keep its sign bit although it
  // compares equal to 0.
  auto nan = parseFloatText("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::signbit(*parseFloatText("-0")));

  // The whole text must be a number: surrounding blanks, group separators, units, overflow, hex
  // without a p exponent, a signed nan and non-ASCII digits are all refused.
  const char* bad[] = {"",     " 1",    "1 ",    "1,234", "1.234,5", "12kg",  "1e400", "-1e400",
                       "0x1p2000", "1e",  "e5",    ".",     "+",       "--1",   "1.2.3", "0x10",
                       "0x",   "0xp1",  "+nan",  "infin", "nan1",    "1_000", "١",     "0x1.8",
                       "1e+",  "inf inity"};
  for (const char* text : bad) EXPECT_FALSE(parseFloatText(text)) << text;

  // toFloat64 converts integer JSON values, but booleans, null and objects give no number.
  EXPECT_EQ(toFloat64(bj::value(std::int64_t{-7})), -7.0);
  EXPECT_FALSE(toFloat64(bj::value(true)));
  EXPECT_FALSE(toFloat64(bj::value(nullptr)));
  EXPECT_FALSE(toFloat64(bj::object{}));
}

TEST(TableBuilder, ParseTimeText) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second, nano, offset;
  } ok[] = {
      {"2025-12-31T14:05:09Z", 2025, 12, 31, 14, 5, 9, 0, 0},
      {"2025-12-31T14:05:09.5+01:00", 2025, 12, 31, 14, 5, 9, 500000000, 3600},
      {"2025-12-31T23:30:00-05:30", 2025, 12, 31, 23, 30, 0, 0, -19800},
      {"2025-12-31T00:00:00,123456789123Z", 2025, 12, 31, 0, 0, 0, 123456789, 0},
      {"2024-02-29", 2024, 2, 29, 0, 0, 0, 0, 0},
      {"2025-12-31 14:05:09", 2025, 12, 31, 14, 5, 9, 0, 0},
      {"2025-01-02 03:04:05.06", 2025, 1, 2, 3, 4, 5, 60000000, 0},
  };
  // Accepted forms are a full date and time with T and a zone of Z or ±hh:mm, a date alone, and a
  // date and time separated by one blank with no zone; a fraction may use a comma, and digits past
  // nine are dropped.
  for (const Case& c : ok) {
    auto t = parseTimeText(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Year(), c.year) << c.text;
    EXPECT_EQ(t->Month(), c.month) << c.text;
    EXPECT_EQ(t->Day(), c.day) << c.text;
    EXPECT_EQ(t->Hour(), c.hour) << c.text;
    EXPECT_EQ(t->Minute(), c.minute) << c.text;
    EXPECT_EQ(t->Second(), c.second) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nano) << c.text;
    // The offset is in seconds east of UTC: +01:00 gives 3600 and -05:30 gives -19800.
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
  }
  // The offset is kept, and the instant is right.
  auto t = parseTimeText("2025-12-31T23:30:00-05:00");
  ASSERT_TRUE(t);
  // 23:30 at -05:00 is 04:30 UTC on the next day; 1767225600 is that midnight, plus 16200 seconds
  // for 4.5 hours gives 1767241800.
  EXPECT_EQ(t->UnixSeconds().time_since_epoch().count(), 1767241800);

  const char* bad[] = {
      "",
      "2025-02-29",                  // not a leap year
      "2025-02-30",
      "2025-13-01",
      "2025-00-10",
      "2025-04-31",
      "2025-1-01",
      "25-12-31",
      " 2025-12-31",
      "2025-12-31 ",
      "2025-12-31T14:05:09",         // no zone
      "2025-12-31T14:05Z",           // no seconds
      "2025-12-31t14:05:09Z",
      "2025-12-31T14:05:09z",
      "2025-12-31T24:00:00Z",
      "2025-12-31T14:60:00Z",
      "2025-12-31T14:05:60Z",
      "2025-12-31T14:05:09+0100",
      "2025-12-31T14:05:09+24:00",
      "2025-12-31T14:05:09.Z",
      "2025-12-31 14:05:09Z",
      "2025-12-31 4:05:09",
      "2025-12-31  14:05:09",
      "2025-12-31X14:05:09Z",
  };
  // Dates are checked against real month lengths and leap years, every number needs its full
  // width, and a zone is only accepted after T, never after the blank separator.
  for (const char* text : bad) EXPECT_FALSE(parseTimeText(text)) << text;
  // A number is never read as a time, even one that looks like a date.
  EXPECT_FALSE(toTime(bj::value(20251231.0)));
}

TEST(TableBuilder, DeepValuesDoNotExhaustTheStack) {
  // A monotonic resource frees everything at once, so the value's own
  // destructor does not recurse through the levels either.
  bj::monotonic_resource mr;
  // The storage pointer refers to mr without owning it, so mr must outlive every value built on
  // it.
  bj::storage_ptr sp(&mr);
  constexpr int kDepth = 100000;
  bj::value v(sp);
  // Each pass wraps the previous value in a new one-element array, so after kDepth passes a single
  // null sits kDepth levels deep.
  for (int i = 0; i < kDepth; ++i) {
    bj::array a(sp);
    a.emplace_back(std::move(v));
    v = bj::value(std::move(a), sp);
  }
  TableDataRequest req;
  ColumnDefinition col;
  col.Key = "v";
  req.Columns.push_back(col);
  TableRow row(sp);
  row.emplace("v", std::move(v));
  req.Rows.push_back(std::move(row));
  std::string html = Build(req);
  // The innermost null prints as "<nil>", which is escaped in the cell, between kDepth brackets on
  // each side.
  std::string want = std::string(kDepth, '[') + "&lt;nil&gt;" + std::string(kDepth, ']');
  EXPECT_NE(html.find(want), std::string::npos);
  // The rows must not outlive the resource they live in.
  req.Rows.clear();
}

TEST(TableBuilder, OneBuilderOnManyThreads) {
  TableDataRequest req = Request(R"({"columns": [{"key": "d", "format": "datetime"}, {"key": "n", "format": "currency"}],
                                     "rows": [{"d": "2025-12-31T14:05:09+01:00", "n": 1.5}]})");
  // One builder is built once and shared; the reference result comes from a single thread first.
  TableBuilder builder = NewTableBuilder(locale::NewFormatter("de-DE"));
  const std::string want = *builder.BuildTable(req);
  EXPECT_NE(want.find("<td class=\"zor-l\">31.12.2025 14:05:09</td>  <td class=\"zor-l\">1,50 €</td>"),
            std::string::npos);
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each thread adds only to its own slot of same, so the threads never write to the same
      // counter.
      for (int k = 0; k < 200; ++k) same[i] += *builder.BuildTable(req) == want;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : same) EXPECT_EQ(s, 200);
}

// Random rows of every JSON type under every format, with overrides of every
// type: each row gives one cell per column, and no text from the data or the
// settings reaches the markup as a tag.
TEST(TableBuilder, ArbitraryRowsStayWellFormed) {
  const char* formats[] = {"", "date", "datetime", "number", "currency", "percentage", "qrcode",
                           "barcode", "barcode-ean13", "barcode-qr", "x"};
  const char* texts[] = {"", "<script>", "1e3", "2025-12-31", "2025-12-31T14:05:09+01:00", "n/a", "'\"&"};
  // A fixed seed makes every run produce the same requests, so a failure can be repeated.
  std::mt19937 rng(11);
  auto random_value = [&](auto& self, int depth) -> bj::value {
    // Past depth 2 only the first five choices, all scalars, remain, which bounds how deeply
    // arrays and objects nest.
    switch (rng() % (depth > 2 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      // Whole numbers between -1000000 and 999999 divided by 7 give both whole and fractional
      // doubles.
      case 2: return static_cast<double>(static_cast<int>(rng() % 2000000) - 1000000) / 7;
      case 3:
      case 4: return texts[rng() % std::size(texts)];
      case 5: {
        bj::array a;
        for (unsigned i = rng() % 3; i > 0; --i) a.push_back(self(self, depth + 1));
        return a;
      }
      default: {
        bj::object o;
        for (unsigned i = rng() % 3; i > 0; --i) o[texts[rng() % std::size(texts)]] = self(self, depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    TableDataRequest req;
    const size_t ncols = 1 + rng() % 4;
    for (size_t c = 0; c < ncols; ++c) {
      ColumnDefinition col;
      col.Key = "k" + std::to_string(c);
      col.Label = texts[rng() % std::size(texts)];
      col.Format = formats[rng() % std::size(formats)];
      // About a third of the columns get a width holding a quote and a script tag, which must stay
      // inside the escaped attribute.
      col.Width = rng() % 3 == 0 ? "\"><script>" : "";
      req.Columns.push_back(col);
    }
    const size_t nrows = rng() % 5;
    for (size_t r = 0; r < nrows; ++r) {
      TableRow row;
      // Each row also gets a key "k<ncols>" with no column, which must add no cell.
      for (size_t c = 0; c < ncols + 1; ++c) row["k" + std::to_string(c)] = random_value(random_value, 0);
      if (rng() % 2 == 0) {
        bj::object o;
        o["k0"] = bj::object{{"format", formats[rng() % std::size(formats)]},
                             {"height", random_value(random_value, 2)},
                             {"show_text", random_value(random_value, 2)}};
        // One time in four the override table is a random value, which may not be an object at
        // all; otherwise it sets k0's format, height and show_text to values of any type.
        row["columns_override"] = rng() % 4 == 0 ? random_value(random_value, 0) : bj::value(o);
      }
      req.Rows.push_back(row);
    }
    std::string html = Build(req);
    size_t cells = 0;
    for (size_t at = html.find("<td class="); at != std::string::npos; at = html.find("<td class=", at + 1)) {
      ++cells;
    }
    // Every row must produce exactly one cell per column, whatever its values and overrides.
    EXPECT_EQ(cells, nrows * ncols);
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    // No footer rows are set, so the fragment must end with "</tbody></table>", whose 16
    // characters give the expected position.
    EXPECT_EQ(html.rfind("</tbody></table>"), html.size() - 16);
  }
}

}  // namespace
}  // namespace qp::pdf
