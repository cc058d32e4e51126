/*
 * Checks that transformCSVToTableRequest turns a CSV request into a table request. The small
 * builders make requests, and Columns and Rows flatten the result into plain strings that are easy
 * to compare. Table-driven tests cover how columns come from the header, from HeaderMap labels or
 * from explicit column lists. Others check that page and style settings are copied unchanged and
 * that each failure gives its exact error text and wrapped sentinel. A seeded random run checks
 * that any short text gives either a table of string cells or an error with one of the two read
 * prefixes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/csv.hpp"
#include "base/error.hpp"
#include "pdf/csv_table.hpp"
#include "pdf/records.hpp"

namespace qp::pdf {
namespace {

namespace bj = boost::json;

// Only the text and delimiter are set; every other request field keeps its default, so each test
// changes just what it names.
CSVDataRequest Csv(std::string text, std::string delimiter = ",") {
  CSVDataRequest req;
  req.CSV = std::move(text);
  req.Delimiter = std::move(delimiter);
  return req;
}

// Label and format default to empty strings, so Column("qty") shows up as "qty/" in Columns
// output.
ColumnDefinition Column(std::string key, std::string label = "", std::string format = "") {
  ColumnDefinition c;
  c.Key = std::move(key);
  c.Label = std::move(label);
  c.Format = std::move(format);
  return c;
}

// Keys and labels of the columns as "key/label" items.
std::vector<std::string> Columns(const TableDataRequest& t) {
  std::vector<std::string> out;
  // Joins each key and label with a slash, e.g. key "qty" with label "Quantity" gives
  // "qty/Quantity".
  for (const auto& c : t.Columns) out.push_back(c.Key + "/" + c.Label);
  return out;
}

// Every row serialised, so the test also sees that all values are strings.
std::vector<std::string> Rows(const TableDataRequest& t) {
  std::vector<std::string> out;
  // Serialised JSON shows strings in quotes, so a cell parsed as a number would print as 2 rather
  // than "2" and fail the comparison.
  for (const auto& r : t.Rows) out.push_back(bj::serialize(r));
  return out;
}

using Strings = std::vector<std::string>;

// The cases show the delimiter rules: only its first byte counts ("||" splits on '|'), empty means
// comma, and "\\t" is a literal backslash rather than a tab. Blank lines are skipped, spaces
// inside fields are kept, and quoted fields may hold line breaks and doubled quotes.
TEST(CsvTable, HeaderGivesColumnsAndRecordsGiveTextRows) {
  struct Case {
    const char* name;
    CSVDataRequest req;
    Strings columns;
    Strings rows;
  } cases[] = {
      {"semicolon", Csv("name;qty\na;2\n", ";"), {"name/name", "qty/qty"}, {R"({"name":"a","qty":"2"})"}},
      {"comma default", Csv("name;qty\na;2\n", ""), {"name;qty/name;qty"}, {R"({"name;qty":"a;2"})"}},
      {"first byte only", Csv("a|b\n1|2", "||"), {"a/a", "b/b"}, {R"({"a":"1","b":"2"})"}},
      {"tab", Csv("a\tb\n1\t 2 ", "\t"), {"a/a", "b/b"}, {R"({"a":"1","b":" 2 "})"}},
      {"backslash t is a backslash", Csv("a\\b\n1\\2", "\\t"), {"a/a", "b/b"}, {R"({"a":"1","b":"2"})"}},
      {"header only", Csv("a,b\r\n"), {"a/a", "b/b"}, {}},
      {"numbers stay text", Csv("n\n1.5\n\n\"1.234,56\"\n"), {"n/n"}, {R"({"n":"1.5"})", R"({"n":"1.234,56"})"}},
      {"quoted line break", Csv("a,b\n\"x\ny\",\"q\"\"\"\n"), {"a/a", "b/b"},
       {R"({"a":"x\ny","b":"q\""})"}},
      // The later of two equal names wins, for every column of that name.
      {"duplicate names", Csv("k,v,k\n1,2,3\n"), {"k/k", "v/v", "k/k"}, {R"({"k":"3","v":"2"})"}},
  };
  for (auto& c : cases) {
    auto t = transformCSVToTableRequest(c.req);
    // ASSERT_TRUE stops the whole test at the first failing case, so later cases are not run until
    // it passes.
    ASSERT_TRUE(t) << c.name << ": " << t.error().text();
    EXPECT_EQ(Columns(*t), c.columns) << c.name;
    EXPECT_EQ(Rows(*t), c.rows) << c.name;
    // Columns built from the header are always left-aligned and have no width, format or ShowText.
    for (const auto& col : t->Columns) {
      EXPECT_EQ(col.Align, "left");
      EXPECT_TRUE(col.Width.empty() && col.Format.empty() && !col.ShowText);
    }
    EXPECT_TRUE(t->FooterRows.empty());
  }
}

// HeaderMap renames header columns only when no explicit columns are given. Keys absent from the
// header ("other") are ignored, and an empty label is kept as empty rather than falling back to
// the key.
TEST(CsvTable, HeaderMapLabelsOnlyWithoutColumns) {
  CSVDataRequest req = Csv("name,qty,x\na,2,3\n");
  req.HeaderMap = {{"qty", "Quantity"}, {"x", ""}, {"other", "Other"}};
  auto t = transformCSVToTableRequest(req);
  ASSERT_TRUE(t);
  EXPECT_EQ(Columns(*t), (Strings{"name/name", "qty/Quantity", "x/"}));

  // Once Columns is set, the explicit list replaces the header mapping entirely, and the HeaderMap
  // label "Quantity" loses to "Q".
  req.Columns = {Column("qty", "Q", "number")};
  t = transformCSVToTableRequest(req);
  ASSERT_TRUE(t);
  EXPECT_EQ(Columns(*t), (Strings{"qty/Q"}));
  EXPECT_EQ(t->Columns[0].Format, "number");
  EXPECT_EQ(t->Columns[0].Align, "");  // explicit columns are taken as they are
  // Rows hold only the explicit keys, so "name" and "x" are dropped from the record.
  EXPECT_EQ(Rows(*t), (Strings{R"({"qty":"2"})"}));
}

TEST(CsvTable, ExplicitColumnsPickAndOrderFields) {
  CSVDataRequest req = Csv("id,name,qty\n1,a,2\n2,b,3\n");
  // Repeating "qty" gives two columns, but a JSON row can hold each key only once.
  req.Columns = {Column("qty"), Column("id"), Column("qty")};
  auto t = transformCSVToTableRequest(req);
  ASSERT_TRUE(t);
  EXPECT_EQ(Columns(*t), (Strings{"qty/", "id/", "qty/"}));
  // Row keys follow the explicit column order, qty before id, rather than the CSV order.
  EXPECT_EQ(Rows(*t), (Strings{R"({"qty":"2","id":"1"})", R"({"qty":"3","id":"2"})"}));
}

// Every page, header, footer, style and output setting is passed through unchanged to the table
// request.
TEST(CsvTable, SettingsAreCopied) {
  CSVDataRequest req = Csv("a\n1\n");
  req.Locale = "de-DE";
  req.Timezone = "Europe/Berlin";
  req.Header.Title = "T";
  req.Footer.ShowPageNumbers = true;
  req.TableStyle.Striped = true;
  req.TableStyle.HeaderColor = "#eee";
  req.CSS = "td{}";
  req.PageFormat = "A3";
  req.Landscape = true;
  req.OutputHTML = "/tmp/x.html";
  auto t = transformCSVToTableRequest(req);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Locale, "de-DE");
  EXPECT_EQ(t->Timezone, "Europe/Berlin");
  EXPECT_EQ(t->Header.Title, "T");
  EXPECT_TRUE(t->Footer.ShowPageNumbers);
  EXPECT_TRUE(t->TableStyle.Striped);
  EXPECT_EQ(t->TableStyle.HeaderColor, "#eee");
  EXPECT_EQ(t->CSS, "td{}");
  EXPECT_EQ(t->PageFormat, "A3");
  EXPECT_TRUE(t->Landscape);
  EXPECT_EQ(t->OutputHTML, "/tmp/x.html");
}

// Each case fixes the exact error text and either the sentinel it must wrap or no cause at all.
// None of these errors may count as an invalid request.
TEST(CsvTable, Errors) {
  struct Case {
    const char* name;
    CSVDataRequest req;
    Strings columns;  // explicit column keys
    const char* want;
    const Error* wraps;  // sentinel the error must wrap, or null
  } cases[] = {
      {"no record", Csv("\n\r\n\n"), {}, "failed to read CSV header: EOF", &ErrCsvEOF()},
      {"empty", Csv(""), {}, "failed to read CSV header: EOF", &ErrCsvEOF()},
      {"quote delimiter", Csv("a\"b\n", "\""), {},
       "failed to read CSV header: csv: invalid field or comment delimiter", &ErrCsvInvalidDelimiter()},
      {"bare quote in header", Csv("a,b\"c\n1,2\n"), {},
       "failed to read CSV header: parse error on line 1, column 4: bare \" in non-quoted-field",
       &ErrCsvBareQuote()},
      {"missing key", Csv("id,name\n1,a\n"), {"name", "price", "other"},
       "column key 'price' not found in CSV headers", nullptr},
      {"key case", Csv("id,name\n1,a\n"), {"Name"}, "column key 'Name' not found in CSV headers", nullptr},
      {"byte-order mark", Csv("\xEF\xBB\xBFid,name\n1,a\n"), {"id"},
       "column key 'id' not found in CSV headers", nullptr},
      {"short record", Csv("a,b\n1,2\n3\n"), {},
       "failed to read CSV row: record on line 3: wrong number of fields", &ErrCsvFieldCount()},
      {"line count after quoted break", Csv("a,b\n\"1\n1\",2\n3,4,5\n"), {},
       "failed to read CSV row: record on line 4: wrong number of fields", &ErrCsvFieldCount()},
      {"stray quote", Csv("a,b\n\"1\"x,2\n"), {},
       "failed to read CSV row: parse error on line 2, column 3: extraneous or missing \" in quoted-field",
       &ErrCsvQuote()},
      {"quoted field over lines", Csv("a,b\n1,\"x\ny\"z\n"), {},
       "failed to read CSV row: record on line 2; parse error on line 3, column 2: "
       "extraneous or missing \" in quoted-field",
       &ErrCsvQuote()},
  };
  for (auto& c : cases) {
    // The case is mutable so its explicit column keys can be added to the request before the call.
    for (const auto& key : c.columns) c.req.Columns.push_back(Column(key));
    auto t = transformCSVToTableRequest(c.req);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text(), c.want) << c.name;
    if (c.wraps != nullptr) {
      EXPECT_TRUE(Is(t.error(), *c.wraps)) << c.name;
    } else {
      // Missing-key errors are built directly and carry no wrapped cause.
      EXPECT_EQ(t.error().cause(), nullptr) << c.name;
    }
    // Even bad CSV must not be classed as ErrInvalidRequest.
    EXPECT_FALSE(Is(t.error(), ErrInvalidRequest())) << c.name;
  }
}

// Short texts over the characters that matter to the reader: every outcome
// is either a table whose rows hold one text per column key or one of the
// three error forms.
TEST(CsvTable, ArbitraryTextGivesATableOrAKnownError) {
  // The alphabet mixes both tested delimiters, quotes, line ends, blanks and two non-ASCII bytes,
  // so quoting and field-count paths are hit often.
  constexpr std::string_view kAlphabet = "ab,;\"\n\r \t\xEF\xC2";
  // A fixed seed keeps every run on the same 20000 inputs, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Text length is 0 to 23 bytes, which includes the empty text.
    size_t len = rng() % 24;
    for (size_t i = 0; i < len; ++i) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    std::string delimiter(1, kAlphabet[rng() % kAlphabet.size()]);
    // One round in four uses an empty delimiter, which exercises the comma fallback.
    if (rng() % 4 == 0) delimiter.clear();
    auto t = transformCSVToTableRequest(Csv(text, delimiter));
    if (!t) {
      const std::string& e = t.error().text();
      // rfind with position 0 acts as a prefix test for either read stage.
      EXPECT_TRUE(e.rfind("failed to read CSV header: ", 0) == 0 || e.rfind("failed to read CSV row: ", 0) == 0)
          << e;
      continue;
    }
    for (const auto& row : t->Rows) {
      for (const auto& col : t->Columns) {
        const bj::value* v = row.if_contains(col.Key);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->is_string());
      }
      // A row can have fewer keys than columns because duplicate header names collapse into one
      // key.
      EXPECT_LE(row.size(), t->Columns.size());
    }
  }
}

}  // namespace
}  // namespace qp::pdf
