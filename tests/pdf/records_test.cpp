/*
 * Tests the JSON decoding of the request records GenerateRequest, TableHTMLRequest,
 * TableDataRequest and CSVDataRequest, with their header, footer, option and column parts. Keys
 * match case-insensitively and a later member overrides an earlier one. Unknown keys are skipped,
 * a repeated object or list fills the value already decoded, and null leaves a string or number
 * alone but clears lists, maps and optional values. A wrong JSON type anywhere fails the whole
 * decode with a path to the value; row cells keep any JSON value, with numbers stored as doubles;
 * and OutputHTML is never set from input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "pdf/records.hpp"

namespace qp::pdf {
namespace {

namespace bj = boost::json;

// Every key the generate request accepts, spelled in snake_case and mapped onto its field. Nested
// objects decode into HeaderConfig, FooterConfig and PDFOptions.
TEST(Records, GenerateRequestEveryKey) {
  auto r = DecodeRequestBody<GenerateRequest>(R"({
    "html": "<p>x</p>", "css": "p{}", "locale": "de-DE", "timezone": "Europe/Berlin",
    "header": {"logo_base64": "data:image/png;base64,AA==", "text": "t", "title": "T", "subtitle": "S",
               "author": "A", "date": "2024-01-02", "show_date": true, "date_format": "datetime",
               "timezone": "UTC"},
    "footer": {"username": "u", "date": "d", "show_page_numbers": true, "custom_text": "c",
               "show_date": true, "date_format": "timestamp", "timezone": "Asia/Tokyo"},
    "options": {"format": "letter-landscape", "landscape": true, "print_background": true, "scale": 0.5,
                "margin_top": 1, "margin_bottom": 2.25, "margin_left": 0.01, "margin_right": 3,
                "prefer_css_page_size": true}
  })");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->HTML, "<p>x</p>");
  EXPECT_EQ(r->CSS, "p{}");
  EXPECT_EQ(r->Locale, "de-DE");
  EXPECT_EQ(r->Timezone, "Europe/Berlin");
  const HeaderConfig& h = r->Header;
  EXPECT_EQ(h.LogoBase64, "data:image/png;base64,AA==");
  EXPECT_EQ(h.Text, "t");
  EXPECT_EQ(h.Title, "T");
  EXPECT_EQ(h.Subtitle, "S");
  EXPECT_EQ(h.Author, "A");
  EXPECT_EQ(h.Date, "2024-01-02");
  EXPECT_TRUE(h.ShowDate);
  EXPECT_EQ(h.DateFormat, "datetime");
  EXPECT_EQ(h.Timezone, "UTC");
  const FooterConfig& f = r->Footer;
  EXPECT_EQ(f.Username, "u");
  EXPECT_EQ(f.Date, "d");
  EXPECT_TRUE(f.ShowPageNumbers);
  EXPECT_EQ(f.CustomText, "c");
  EXPECT_TRUE(f.ShowDate);
  EXPECT_EQ(f.DateFormat, "timestamp");
  EXPECT_EQ(f.Timezone, "Asia/Tokyo");
  const PDFOptions& o = r->Options;
  EXPECT_EQ(o.Format, "letter-landscape");
  EXPECT_TRUE(o.Landscape);
  EXPECT_TRUE(o.PrintBackground);
  EXPECT_EQ(o.Scale, 0.5);
  EXPECT_EQ(o.MarginTop, 1.0);
  EXPECT_EQ(o.MarginBottom, 2.25);
  EXPECT_EQ(o.MarginLeft, 0.01);
  EXPECT_EQ(o.MarginRight, 3.0);
  EXPECT_TRUE(o.PreferCSSPageSize);
  // No key sets OutputHTML, so it keeps its empty default.
  EXPECT_EQ(r->OutputHTML, "");
}

TEST(Records, TableRequestsEveryKey) {
  auto t = DecodeRequestBody<TableHTMLRequest>(R"({
    "table_html": "<table></table>", "css": "c", "locale": "fr-FR", "timezone": "UTC",
    "header": {"title": "H"}, "footer": {"username": "U"},
    "table_options": {"repeat_header": true, "repeat_footer": true, "striped": true, "bordered": true, "hover": true},
    "page_format": "a3", "landscape": true})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->TableHTML, "<table></table>");
  EXPECT_EQ(t->CSS, "c");
  EXPECT_EQ(t->Locale, "fr-FR");
  EXPECT_EQ(t->Timezone, "UTC");
  EXPECT_EQ(t->Header.Title, "H");
  EXPECT_EQ(t->Footer.Username, "U");
  EXPECT_TRUE(t->TableOptions.RepeatHeader && t->TableOptions.RepeatFooter && t->TableOptions.Striped &&
              t->TableOptions.Bordered && t->TableOptions.Hover);
  EXPECT_EQ(t->PageFormat, "a3");
  EXPECT_TRUE(t->Landscape);

  // The integer 1 in a row comes back below as a double, and show_text false must stay distinct
  // from an absent show_text.
  auto d = DecodeRequestBody<TableDataRequest>(R"({
    "columns": [{"key": "k", "label": "L", "align": "right", "width": "2cm", "height": "1cm",
                 "format": "qr", "foreground": "red", "background": "blue", "show_text": false}],
    "rows": [{"k": 1}], "footer_rows": [{"k": "sum"}], "locale": "en-GB", "timezone": "UTC",
    "header": {"author": "A"}, "footer": {"custom_text": "C"},
    "table_style": {"striped": true, "bordered": true, "compact": true, "header_color": "#111",
                    "header_text_color": "#eee"},
    "css": "x", "page_format": "a5", "landscape": true})");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->Columns.size(), 1u);
  const ColumnDefinition& c = d->Columns[0];
  EXPECT_EQ(c.Key, "k");
  EXPECT_EQ(c.Label, "L");
  EXPECT_EQ(c.Align, "right");
  EXPECT_EQ(c.Width, "2cm");
  EXPECT_EQ(c.Height, "1cm");
  EXPECT_EQ(c.Format, "qr");
  EXPECT_EQ(c.Foreground, "red");
  EXPECT_EQ(c.Background, "blue");
  EXPECT_EQ(c.ShowText, std::optional<bool>(false));
  ASSERT_EQ(d->Rows.size(), 1u);
  EXPECT_EQ(d->Rows[0].at("k").as_double(), 1.0);
  ASSERT_EQ(d->FooterRows.size(), 1u);
  EXPECT_EQ(d->FooterRows[0].at("k").as_string(), "sum");
  EXPECT_EQ(d->Locale, "en-GB");
  EXPECT_EQ(d->Timezone, "UTC");
  EXPECT_EQ(d->Header.Author, "A");
  EXPECT_EQ(d->Footer.CustomText, "C");
  EXPECT_TRUE(d->TableStyle.Striped && d->TableStyle.Bordered && d->TableStyle.Compact);
  EXPECT_EQ(d->TableStyle.HeaderColor, "#111");
  EXPECT_EQ(d->TableStyle.HeaderTextColor, "#eee");
  EXPECT_EQ(d->CSS, "x");
  EXPECT_EQ(d->PageFormat, "a5");
  EXPECT_TRUE(d->Landscape);

  auto v = DecodeRequestBody<CSVDataRequest>(R"({
    "csv": "a;b\n1;2", "delimiter": ";", "columns": [{"key": "a"}], "header_map": {"a": "A", "b": null},
    "locale": "nl-NL", "timezone": "UTC", "header": {"text": "t"}, "footer": {"date": "d"},
    "table_style": {"compact": true}, "css": "s", "page_format": "legal", "landscape": true})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->CSV, "a;b\n1;2");
  EXPECT_EQ(v->Delimiter, ";");
  ASSERT_EQ(v->Columns.size(), 1u);
  EXPECT_EQ(v->Columns[0].Key, "a");
  // A null map value decodes to an empty string; the key is kept.
  EXPECT_EQ(v->HeaderMap, (std::map<std::string, std::string>{{"a", "A"}, {"b", ""}}));
  EXPECT_EQ(v->Locale, "nl-NL");
  EXPECT_EQ(v->Timezone, "UTC");
  EXPECT_EQ(v->Header.Text, "t");
  EXPECT_EQ(v->Footer.Date, "d");
  EXPECT_TRUE(v->TableStyle.Compact);
  EXPECT_EQ(v->CSS, "s");
  EXPECT_EQ(v->PageFormat, "legal");
  EXPECT_TRUE(v->Landscape);
}

// Keys match whatever their letter case. When several spellings of one key appear, the last
// non-null one decides: {"html":"a","HTML":"b","html":"c"} gives "c". A key that differs by a
// character, a space or an underscore is unknown.
TEST(Records, KeyMatching) {
  struct Case {
    std::string_view body;
    std::string_view html;
  };
  const Case cases[] = {
      {R"({"HTML":"x"})", "x"},
      {R"({"hTmL":"x"})", "x"},
      {R"({"html":"a","HTML":"b"})", "b"},   // later member wins
      {R"({"HTML":"b","html":"a"})", "a"},
      {R"({"html":"a","HTML":"b","html":"c"})", "c"},
      {R"({"html":"a","HTML":null})", "a"},  // null leaves the field alone
      // Unknown keys are skipped unread, whatever they hold.
      {R"({"htm":"x","html ":"y","h_tml":"z","unknown":{"deep":[1e400,"x"]}})", ""},
      {R"({"html":"x","Header ":1,"":2})", "x"},
  };
  // The unknown-key case nests 1e400, which fails with "number out of range" when a known field
  // holds it, so success here shows that skipped values are not converted.
  for (const Case& c : cases) {
    auto r = DecodeRequestBody<GenerateRequest>(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().text();
    EXPECT_EQ(r->HTML, c.html) << c.body;
  }
  // Case-insensitive matching also covers the two non-ASCII letters that fold
  // to ASCII ones: long s and the Kelvin sign.
  auto folded = DecodeRequestBody<TableDataRequest>(
      "{\"columns\":[{\"\xE2\x84\xAA" "EY\":\"k\",\"\xC5\xBFhow_text\":true}],\"\xC3\xA9" "columns\":1}");
  // Success also shows that the last key, whose first letter folds to no ASCII letter, is unknown;
  // otherwise its number value would be the wrong type for columns.
  ASSERT_TRUE(folded) << folded.error().text();
  ASSERT_EQ(folded->Columns.size(), 1u);
  EXPECT_EQ(folded->Columns[0].Key, "k");
  EXPECT_EQ(folded->Columns[0].ShowText, std::optional<bool>(true));
}

// Every spelling of the key, including close variants, decodes without error and leaves OutputHTML
// empty in all four request types. The CSV request goes through DecodeRequestFile, so both entry
// points are covered.
TEST(Records, OutputHTMLIsNeverRead) {
  for (std::string_view key : {"OutputHTML", "outputhtml", "OUTPUTHTML", "output_html", "outputHtml", "output"}) {
    std::string field = "\"" + std::string(key) + "\":\"/tmp/owned.html\"";
    auto g = DecodeRequestBody<GenerateRequest>("{\"html\":\"x\"," + field + "}");
    auto t = DecodeRequestBody<TableHTMLRequest>("{" + field + "}");
    auto d = DecodeRequestBody<TableDataRequest>("{" + field + "}");
    auto c = DecodeRequestFile<CSVDataRequest>("{" + field + "}");
    ASSERT_TRUE(g && t && d && c) << key;
    EXPECT_EQ(g->OutputHTML, "");
    EXPECT_EQ(t->OutputHTML, "");
    EXPECT_EQ(d->OutputHTML, "");
    EXPECT_EQ(c->OutputHTML, "");
  }
}

// ShowText is an optional bool: absent and null both give nullopt. Unlike a string field, where a
// later null leaves the value alone, a later null under another spelling resets an already-set
// true to nullopt.
TEST(Records, ShowTextIsTriState) {
  struct Case {
    std::string_view column;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {R"({"key":"a"})", std::nullopt},
      {R"({"show_text":null})", std::nullopt},
      {R"({"show_text":false})", false},
      {R"({"show_text":true})", true},
      {R"({"show_text":true,"Show_Text":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = DecodeRequestBody<TableDataRequest>("{\"columns\":[" + std::string(c.column) + "]}");
    ASSERT_TRUE(r) << c.column;
    ASSERT_EQ(r->Columns.size(), 1u);
    EXPECT_EQ(r->Columns[0].ShowText, c.want) << c.column;
  }
}

// A top-level null decodes to a default record instead of raising a type error. Null fields keep
// their zero values: empty lists, a header whose IsEmpty is true, and landscape false.
TEST(Records, NullGivesZeroValues) {
  auto top = DecodeRequestBody<GenerateRequest>("null");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->HTML, "");
  auto fields = DecodeRequestBody<TableDataRequest>(
      R"({"columns":null,"rows":null,"header":null,"table_style":null,"landscape":null,"locale":null})");
  ASSERT_TRUE(fields) << fields.error().text();
  EXPECT_TRUE(fields->Columns.empty());
  EXPECT_TRUE(fields->Rows.empty());
  EXPECT_TRUE(fields->Header.IsEmpty());
  EXPECT_FALSE(fields->Landscape);
  // A later null clears a list and a map.
  auto cleared = DecodeRequestBody<CSVDataRequest>(
      R"({"columns":[{"key":"a"}],"COLUMNS":null,"header_map":{"a":"b"},"Header_Map":null})");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Columns.empty());
  EXPECT_TRUE(cleared->HeaderMap.empty());
}

// A second member for an object or list decodes into the value already there, not into a fresh
// one: the header keeps title "T" and takes text "b".
TEST(Records, RepeatedRecordsAndListsFillTheExistingValue) {
  auto h = DecodeRequestBody<GenerateRequest>(R"({"header":{"title":"T","text":"a"},"HEADER":{"text":"b"}})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header.Title, "T");
  EXPECT_EQ(h->Header.Text, "b");

  auto c = DecodeRequestBody<TableDataRequest>(
      R"({"columns":[{"key":"a","label":"A"},{"key":"x"}],"Columns":[{"key":"b"}],)"
      R"("rows":[{"p":1,"q":2}],"ROWS":[{"q":3,"r":4},null]})");
  ASSERT_TRUE(c);
  // The list takes the length of the later array (one element here), and that element is filled in
  // place: key becomes "b" while label "A" from the first pass stays.
  ASSERT_EQ(c->Columns.size(), 1u);
  EXPECT_EQ(c->Columns[0].Key, "b");
  EXPECT_EQ(c->Columns[0].Label, "A");
  // Rows merge key by key: {"p":1,"q":2} with {"q":3,"r":4} gives p 1, q 3, r 4. The null element
  // added by the longer second array becomes an empty row.
  ASSERT_EQ(c->Rows.size(), 2u);
  // WriteJson keeps the cells in insertion order and ends its text with a newline.
  EXPECT_EQ(WriteJson(c->Rows[0]), "{\"p\":1,\"q\":3,\"r\":4}\n");
  EXPECT_TRUE(c->Rows[1].empty());

  auto m = DecodeRequestBody<CSVDataRequest>(R"({"header_map":{"a":"1","b":"2"},"HEADER_MAP":{"b":"3"}})");
  ASSERT_TRUE(m);
  // Maps merge too: "a" survives and "b" is overwritten.
  EXPECT_EQ(m->HeaderMap, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

// Any mismatch between a field's type and the JSON value fails the decode. Where the message is
// checked, it names the value's path, with dots between fields (e.g. options.scale), plus the
// expected and found kinds. Numbers beyond the double range, malformed or cut-off JSON, and
// top-level values other than an object or null also fail.
TEST(Records, WrongTypeAnywhereMakesTheInputInvalid) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: not checked
  };
  const Case cases[] = {
      {R"({"html":1})", "wrong JSON type for html: expected string, found number"},
      {R"({"options":{"scale":"x"}})", "wrong JSON type for options.scale: expected number, found string"},
      {R"({"options":{"landscape":1}})", "wrong JSON type for options.landscape: expected boolean, found number"},
      {R"({"options":[]})", "wrong JSON type for options: expected object, found array"},
      {R"({"header":"x"})", ""},
      {R"({"header":{"show_date":"true"}})", ""},
      {R"({"footer":{"show_page_numbers":0}})", ""},
      {R"({"options":{"scale":1e400}})", "number out of range for options.scale"},
      {"[]", "wrong JSON type for the top-level value: expected object, found array"},
      {R"("html")", ""},
      {"true", ""},
      {"", "malformed JSON: unexpected end of input"},
      {R"({"html":"x")", ""},
  };
  for (const Case& c : cases) {
    auto r = DecodeRequestBody<GenerateRequest>(c.body);
    ASSERT_FALSE(r) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    // These decode failures are never of the ErrInvalidRequest kind.
    EXPECT_FALSE(Is(r.error(), ErrInvalidRequest()));
  }
  // Paths also index into lists, as in columns[1].show_text, and into row cells with quoted keys,
  // as in rows[0]["a"]["b"][1] for a -1e400 deep inside a cell. rows and footer_rows must be
  // arrays of objects.
  const Case table_cases[] = {
      {R"({"columns":{}})", ""},
      {R"({"columns":[1]})", "wrong JSON type for columns[0]: expected object, found number"},
      {R"({"columns":[{},{"show_text":"yes"}]})",
       "wrong JSON type for columns[1].show_text: expected boolean, found string"},
      {R"({"rows":{}})", ""},
      {R"({"rows":[{},"x"]})", "wrong JSON type for rows[1]: expected object, found string"},
      {R"({"rows":[[]]})", ""},
      {R"({"footer_rows":[1]})", ""},
      {R"({"rows":[{"a":{"b":[1,-1e400]}}]})", "number out of range for rows[0][\"a\"][\"b\"][1]"},
      {R"({"table_style":{"header_color":false}})", ""},
  };
  for (const Case& c : table_cases) {
    auto r = DecodeRequestBody<TableDataRequest>(c.body);
    ASSERT_FALSE(r) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The CSV-only fields: header_map must be an object whose values are strings or null, and
  // delimiter and csv must be strings.
  for (std::string_view body : {R"({"header_map":{"a":1}})", R"({"header_map":["a"]})", R"({"delimiter":0})",
                                R"({"csv":["a"]})"}) {
    EXPECT_FALSE(DecodeRequestBody<CSVDataRequest>(body)) << body;
  }
  EXPECT_FALSE(DecodeRequestBody<TableHTMLRequest>(R"({"table_options":{"hover":"yes"}})"));
}

// Row cells keep any JSON value, and every number becomes a double, including
// 12345678901234567890, which is past the int64 range. A key repeated in a row appears once, with
// the last value, in the place of its last occurrence: dup follows columns_override and holds 2. A
// row key such as columns_override is plain data.
TEST(Records, RowsKeepAnyValueWithNumbersAsDoubles) {
  auto r = DecodeRequestBody<TableDataRequest>(
      R"({"rows":[{"n":3,"big":12345678901234567890,"s":"<x>","deep":{"a":[1,{"b":-2}]},"t":true,"z":null,)"
      R"("dup":1,"columns_override":{"n":{"format":"number"}},"dup":2}]})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Rows.size(), 1u);
  const TableRow& row = r->Rows[0];
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "big", "s", "deep", "t", "z", "columns_override", "dup"}));
  EXPECT_TRUE(row.at("n").is_double());
  EXPECT_EQ(row.at("big").as_double(), 12345678901234567890.0);
  EXPECT_TRUE(row.at("deep").at("a").as_array()[0].is_double());
  EXPECT_EQ(row.at("deep").at("a").as_array()[1].at("b").as_double(), -2.0);
  EXPECT_EQ(row.at("dup").as_double(), 2.0);
  EXPECT_TRUE(row.at("z").is_null());

  // Values built in code may carry integers; the decoder turns them into doubles too.
  bj::value built = {{"rows", bj::array{bj::object{{"i", std::int64_t{-5}}, {"u", std::uint64_t{7}},
                                                   {"l", bj::array{std::int64_t{1}}}}}},
                     {"columns", bj::array{bj::object{{"key", "i"}}}}};
  auto fromValue = DecodeRecord<TableDataRequest>(built);
  ASSERT_TRUE(fromValue) << fromValue.error().text();
  EXPECT_TRUE(fromValue->Rows[0].at("i").is_double());
  EXPECT_EQ(fromValue->Rows[0].at("u").as_double(), 7.0);
  EXPECT_TRUE(fromValue->Rows[0].at("l").as_array()[0].is_double());
  auto scale = DecodeRecord<PDFOptions>(bj::value{{"scale", std::int64_t{2}}});
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->Scale, 2.0);
}

// DecodeRequestBody stops after the first JSON value and ignores what follows. DecodeRequestFile
// accepts only white space after the value.
TEST(Records, BodyReadsFirstValueFileReadsWholeValue) {
  const std::string with_trailer = R"({"html":"x"} {"html":"y"} trailing)";
  auto body = DecodeRequestBody<GenerateRequest>(with_trailer);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->HTML, "x");
  EXPECT_FALSE(DecodeRequestFile<GenerateRequest>(with_trailer));
  auto file = DecodeRequestFile<GenerateRequest>("{\"html\":\"x\"}\n\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->HTML, "x");
  // Invalid UTF-8 is repaired, not refused.
  auto repaired = DecodeRequestBody<GenerateRequest>("{\"html\":\"a\xFF" "b\",\"css\":\"\\ud800\"}");
  // An invalid byte and a lone surrogate escape are each replaced by U+FFFD (the bytes EF BF BD),
  // and the rest of the string is kept.
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->HTML, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(repaired->CSS, "\xEF\xBF\xBD");
}

// A header counts as empty unless it has something of its own to show. Subtitle, date, date format
// or timezone alone leave it empty; show_date, a logo, text, title or author make it non-empty.
TEST(Records, HeaderIsEmpty) {
  struct Case {
    HeaderConfig h;
    bool empty;
  };
  auto with = [](auto set) {
    HeaderConfig h;
    set(h);
    return h;
  };
  const Case cases[] = {
      {HeaderConfig{}, true},
      {with([](HeaderConfig& h) { h.Subtitle = "s"; }), true},
      {with([](HeaderConfig& h) { h.Date = "2024-01-01"; }), true},
      {with([](HeaderConfig& h) { h.DateFormat = "datetime"; h.Timezone = "UTC"; }), true},
      {with([](HeaderConfig& h) { h.ShowDate = true; }), false},
      {with([](HeaderConfig& h) { h.LogoBase64 = "data:,"; }), false},
      {with([](HeaderConfig& h) { h.Text = "t"; }), false},
      {with([](HeaderConfig& h) { h.Title = "t"; }), false},
      {with([](HeaderConfig& h) { h.Author = "a"; }), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].h.IsEmpty(), cases[i].empty) << i;
}

// Unlike the header, a footer with only a date is not empty; date format and timezone alone still
// leave it empty.
TEST(Records, FooterIsEmpty) {
  struct Case {
    FooterConfig f;
    bool empty;
  };
  auto with = [](auto set) {
    FooterConfig f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {FooterConfig{}, true},
      {with([](FooterConfig& f) { f.DateFormat = "date"; }), true},
      {with([](FooterConfig& f) { f.Timezone = "UTC"; }), true},
      {with([](FooterConfig& f) { f.ShowPageNumbers = true; }), false},
      {with([](FooterConfig& f) { f.ShowDate = true; }), false},
      {with([](FooterConfig& f) { f.Username = "u"; }), false},
      {with([](FooterConfig& f) { f.CustomText = "c"; }), false},
      {with([](FooterConfig& f) { f.Date = "d"; }), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].f.IsEmpty(), cases[i].empty) << i;
}

// A copied record shares nothing with the original: changing a row cell in the copy leaves the
// source row as it was.
TEST(Records, RecordsAreIndependentCopies) {
  auto r = DecodeRequestBody<TableDataRequest>(R"({"rows":[{"a":"x"}]})");
  ASSERT_TRUE(r);
  TableDataRequest copy = *r;
  copy.Rows[0]["a"] = "changed";
  EXPECT_EQ(r->Rows[0].at("a").as_string(), "x");
}

}  // namespace
}  // namespace qp::pdf
