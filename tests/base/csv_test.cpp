/*
 * Checks the CSV reader. CsvReader parses text with a chosen char32_t separator: Read returns one
 * record or an error, and ReadAll collects the records that remain. CsvSeparatorFor turns a
 * delimiter string into a separator by taking its first character. Errors keep a kind that Is can
 * test. They name the line a record starts on and, for parse errors, the line and 1-based byte
 * column where parsing failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/csv.hpp"
#include "base/text.hpp"

namespace qp {
namespace {

using Records = std::vector<CsvRecord>;

// One table row: a label for failure messages, the input, the separator and the expected records.
struct ReadCase {
  const char* name;
  std::string text;
  char32_t separator;
  Records want;
};

TEST(CsvReader, ReadsRecords) {
  // A CR at the end of the input is dropped, but one inside a line is data. Empty lines are
  // skipped, while a line of blanks is a record. Nothing is trimmed, and a leading byte-order mark
  // stays in the first field. Since only the first character counts, "\\t" selects a backslash and
  // "||" selects '|', so "b||c" yields an empty field in between.
  const ReadCase cases[] = {
      {"plain", "a,b,c\n1,2,3\n", U',', {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line feed", "a,b\n1,2", U',', {{"a", "b"}, {"1", "2"}}},
      {"CRLF lines", "a,b\r\n1,2\r\n", U',', {{"a", "b"}, {"1", "2"}}},
      {"final CR dropped", "a,b\r", U',', {{"a", "b"}}},
      {"lone CR is data", "a\rb,c\n", U',', {{"a\rb", "c"}}},
      {"empty lines skipped", "\n\na,b\n\r\n\n1,2\n\n", U',', {{"a", "b"}, {"1", "2"}}},
      {"line of blanks is a record", "a\n \n", U',', {{"a"}, {" "}}},
      {"no trimming", " a , b \n", U',', {{" a ", " b "}}},
      {"empty fields", ",\n\"\",\n", U',', {{"", ""}, {"", ""}}},
      {"quoted separator and doubled quote", "\"a,\"\"b\"\"\",c\n", U',', {{"a,\"b\"", "c"}}},
      {"quoted field spans lines", "\"x\ny\",b\n1,2\n", U',', {{"x\ny", "b"}, {"1", "2"}}},
      {"CRLF inside quotes reads as LF", "\"x\r\ny\",b\r\n", U',', {{"x\ny", "b"}}},
      {"quoted empty line kept", "\"x\n\ny\"\n", U',', {{"x\n\ny"}}},
      {"byte-order mark stays in first field", "\xEF\xBB\xBFid,name\n1,x\n", U',',
       {{"\xEF\xBB\xBFid", "name"}, {"1", "x"}}},
      {"semicolon", "name;qty\na;2\n", U';', {{"name", "qty"}, {"a", "2"}}},
      {"comma text with semicolon separator is one field", "name;qty\na;2\n", U',',
       {{"name;qty"}, {"a;2"}}},
      {"tab", "a\tb\n", CsvSeparatorFor("\t"), {{"a", "b"}}},
      {"backslash-t selects the backslash", "a\\b\tc\n", CsvSeparatorFor("\\t"), {{"a", "b\tc"}}},
      {"first byte of a longer delimiter", "a|b||c\n", CsvSeparatorFor("||"), {{"a", "b", "", "c"}}},
      // 0xC2 selects U+00C2, written C3 82; the byte C2 itself is data.
      {"non-ASCII first byte", "a\xC3\x82" "b\xC2\n\"q\"\xC3\x82z\n", CsvSeparatorFor("\xC2\xA7"),
       {{"a", "b\xC2"}, {"q", "z"}}},
  };
  for (const auto& c : cases) {
    CsvReader reader(c.text, c.separator);
    auto got = reader.ReadAll();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct ErrorCase {
  std::string text;
  char32_t separator;
  std::string want;
};

TEST(CsvReader, ErrorsNameLineAndColumn) {
  const std::string bare = "bare \" in non-quoted-field";
  const std::string quote = "extraneous or missing \" in quoted-field";
  // Lines are counted as physical lines, skipped blank lines included, and the first record fixes
  // the field count. When a quoted field spans lines, both the record's start line and the error
  // line are named. An unterminated quote is reported one column past the last byte: "a,\"b" has 4
  // bytes and fails at column 5. With the mark in front, the field is unquoted, so its quote at
  // byte 4 is bare.
  const ErrorCase cases[] = {
      {"", U',', "EOF"},
      {"\n\r\n\n", U',', "EOF"},
      {"a,b\n1\n", U',', "record on line 2: wrong number of fields"},
      {"a,b\n\n1,2,3\n", U',', "record on line 3: wrong number of fields"},
      {"\"x\ny\",b\n1\n", U',', "record on line 3: wrong number of fields"},
      {"a,b\n\"x\ny\"\n", U',', "record on line 2: wrong number of fields"},
      {"a,b\"c\n", U',', "parse error on line 1, column 4: " + bare},
      {"a,b\nc,d\"\n", U',', "parse error on line 2, column 4: " + bare},
      {"\xEF\xBB\xBF\"id\",x\n", U',', "parse error on line 1, column 4: " + bare},
      {"\"a\nb\",c\"\n", U',', "record on line 1; parse error on line 2, column 5: " + bare},
      {"\"a\"b,c\n", U',', "parse error on line 1, column 3: " + quote},
      {"a,\"b\nc\"d,e\n", U',', "record on line 1; parse error on line 2, column 2: " + quote},
      {"\"a\r\nb\"x\n", U',', "record on line 1; parse error on line 2, column 2: " + quote},
      {"a,\"b", U',', "parse error on line 1, column 5: " + quote},
      {"\"b\n", U',', "parse error on line 1, column 4: " + quote},
      {"a,b\n\"d\n\n,e", U',', "record on line 2; parse error on line 4, column 3: " + quote},
      // Columns count bytes: the two-byte separator moves them by two.
      {"a\xC3\x82" "b\"\n", U'\u00C2', "parse error on line 1, column 5: " + bare},
  };
  for (const auto& c : cases) {
    CsvReader reader(c.text, c.separator);
    auto got = reader.ReadAll();
    // Empty input is no error for ReadAll, which returns no records, but a first Read reports the
    // EOF error.
    if (c.want == "EOF") {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_TRUE(got->empty());
      CsvReader again(c.text, c.separator);
      auto first = again.Read();
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().text(), "EOF");
      EXPECT_TRUE(Is(first.error(), ErrCsvEOF()));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << Quote(c.text);
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

// With no separator given, the reader splits on commas, as the field-count failure shows. A bare
// quote is its own kind, apart from the quoted-field error.
TEST(CsvReader, ErrorsKeepTheirKind) {
  auto count = CsvReader("a,b\n1\n").ReadAll();
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(Is(count.error(), ErrCsvFieldCount()));
  auto bare = CsvReader("a\"\n").ReadAll();
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(Is(bare.error(), ErrCsvBareQuote()));
  EXPECT_FALSE(Is(bare.error(), ErrCsvQuote()));
}

TEST(CsvReader, RefusedSeparatorsFailEveryRead) {
  // Quote, CR, LF and NUL clash with the format, 0xD800 is a surrogate and 0x110000 lies past the
  // Unicode range. The refusal repeats on every Read, and ReadAll reports it even for empty input.
  for (char32_t sep : {U'"', U'\r', U'\n', U'\0', char32_t{0xD800}, char32_t{0x110000}}) {
    CsvReader reader("a,b\n", sep);
    for (int i = 0; i < 2; ++i) {
      auto got = reader.Read();
      ASSERT_FALSE(got.has_value()) << static_cast<unsigned>(sep);
      EXPECT_EQ(got.error().text(), "csv: invalid field or comment delimiter");
    }
    auto all = CsvReader("", sep).ReadAll();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().text(), "csv: invalid field or comment delimiter");
  }
  // An empty delimiter falls back to a comma. A delimiter starting with a quote yields the quote,
  // which the reader then refuses.
  EXPECT_EQ(CsvSeparatorFor(""), U',');
  EXPECT_EQ(CsvSeparatorFor("\"x"), U'"');
}

TEST(CsvReader, HeaderThenRowsAndGoingOnAfterAnError) {
  CsvReader reader("h1,h2\na,b\nshort\nc,d\n");
  auto header = reader.Read();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, (CsvRecord{"h1", "h2"}));
  auto row = reader.Read();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (CsvRecord{"a", "b"}));
  auto bad = reader.Read();
  ASSERT_FALSE(bad.has_value());
  // The failing record is consumed, so ReadAll resumes with the next one, and after that the
  // reader reports EOF.
  EXPECT_EQ(bad.error().text(), "record on line 3: wrong number of fields");
  auto rest = reader.ReadAll();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (Records{{"c", "d"}}));
  auto end = reader.Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrCsvEOF()));
}

}  // namespace
}  // namespace qp
