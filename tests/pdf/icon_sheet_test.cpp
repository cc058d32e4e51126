/*
 * Checks that IconSheet::Parse splits an icon stylesheet into a shared part (notice, @font-face
 * and base rule), one rule per icon, and rules it cannot place, and that AppendNeeded then appends
 * to a caller's string only what a document's HTML and caller CSS use. When nothing needs the icon
 * font, the shared part is left out. When the sheet cannot be split, or the document may pull in
 * other sheets, the whole text is appended unchanged. The fixture sheet is built from labelled
 * pieces, so each case names its expected pieces instead of spelling out CSS.
 */
#include "pdf/icon_sheet.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/embedded.hpp"

namespace qp::pdf {
namespace {

// A small sheet built like the real one, in labelled pieces (each rule with
// the white space before it), so that the expected output of a case is the
// pieces it names, in the sheet's order.
const std::vector<std::pair<std::string, std::string>>& Pieces() {
  // Each piece keeps the white space before it, so joining any subset in this order gives the text
  // the parser should emit. "note" is not an icon rule, and "xy" is a single rule with two icon
  // selectors.
  static const std::vector<std::pair<std::string, std::string>> pieces = {
      {"notice", "/*! test icons */"},
      {"font", "\n\n@font-face {\n  font-family: \"Test-Icons\";\n  src: url(\"data:font/woff2;base64,AAAA\");\n}"},
      {"base", "\n\n.bi::before,\n[class^=\"bi-\"]::before,\n[class*=\" bi-\"]::before {\n  font-family: test-icons !important;\n}"},
      {"alarm", "\n.bi-alarm::before { content: \"\\f101\"; }"},
      {"alarm-fill", "\n.bi-alarm-fill::before { content: \"\\f102\"; }"},
      {"xy", "\n.bi-x::before, .bi-y::before { content: \"\\f103\"; }"},
      {"note", "\n.note { color: red; }"},
  };
  return pieces;
}

std::string Sheet() {
  std::string s;
  for (const auto& [label, text] : Pieces()) s += text;
  return s + "\n";
}

// Builds the expected output for a set of labels. Only the full set yields Sheet() with its
// trailing newline. A subset such as {"note"} gives "\n.note { color: red; }" with nothing after
// it, because pieces carry only the white space before them.
std::string Expected(const std::set<std::string>& labels) {
  if (labels.size() == Pieces().size()) return Sheet();
  std::string s;
  for (const auto& [label, text] : Pieces()) {
    if (labels.count(label)) s += text;
  }
  return s;
}

TEST(IconSheet, CarriesTheSharedPartAndTheNamedIconsOnly) {
  const IconSheet sheet = IconSheet::Parse(Sheet());
  ASSERT_TRUE(sheet.parsed());
  // The pieces that come with any use of an icon or the font. The "no icon" case wants "note"
  // alone, so the notice, the font and the base rule are dropped along with the icon rules.
  const std::set<std::string> shared = {"notice", "font", "base", "note"};
  auto with = [&](std::initializer_list<std::string> icons) {
    std::set<std::string> s = shared;
    s.insert(icons);
    return s;
  };
  // Notable expectations: a character reference in a class counts under both its raw and decoded
  // spelling, so "bi-alarm&#45;fill" brings alarm and alarm-fill. Naming the font in CSS or a
  // style attribute, the bare "bi" class, or a word like "bi-weekly" brings the shared part
  // without any icon. "bi" inside a base64 data URL brings nothing.
  struct Case {
    const char* name;
    std::string content;
    std::string css;
    std::set<std::string> want;
  } cases[] = {
      {"no icon", "<p>Total &amp; tax, Obi's bikes</p>", "p{color:#333}", {"note"}},
      {"icon class with the bi class", "<i class=\"bi bi-alarm\"></i>", "", with({"alarm"})},
      {"nested, among other classes", "<div><p><span class=\"x bi-alarm-fill big\"></span></p></div>", "", with({"alarm-fill"})},
      {"either name of a shared rule", "<i class=\"bi-y\"></i>", "", with({"xy"})},
      {"the bi class alone", "<i class=\"bi\"></i>", "", with({})},
      {"upper case, as a quirks-mode page matches it", "<i class=\"BI-ALARM\"></i>", "", with({"alarm"})},
      {"name spelled with a character reference", "<i class=\"bi-alarm&#45;fill\"></i>", "", with({"alarm", "alarm-fill"})},
      {"caller css names the font", "<b class=\"stamp\"></b>", ".stamp::before{font-family:\"TEST-ICONS\";content:\"\\f101\"}", with({})},
      {"font named with a css escape", "<b class=\"s\"></b>", ".s{font-family:test\\2d icons}", with({})},
      {"font named in a style attribute", "<b style=\"font-family:test&#x2d;icons\">&#xf101;</b>", "", with({})},
      {"caller css styles an icon class", "<i class=\"bi-x\"></i>", ".bi-x{color:red}", with({"xy"})},
      {"a hyphenated word counts as a use", "<p>bi-weekly</p>", "", with({})},
      {"bi inside a base64 payload is chance", "<img src=\"data:image/png;base64,AA+bi/AA+Bi=\">", "", {"note"}},
      {"icon after a base64 payload", "<img src=\"data:image/png;base64,AAAA\"><i class=\"bi-alarm\"></i>", "", with({"alarm"})},
      {"every icon used: the sheet as it is", "<i class=\"bi-alarm bi-alarm-fill bi-x\"></i>", "", with({"alarm", "alarm-fill", "xy"})},
  };
  // The same const sheet serves every case, so AppendNeeded must leave it unchanged. Each case
  // starts from an empty string so only the appended text is compared.
  for (const auto& c : cases) {
    std::string out;
    sheet.AppendNeeded(out, c.content, c.css);
    EXPECT_EQ(out, Expected(c.want)) << c.name;
  }
}

// Each case either lets the document load CSS the parser cannot inspect (@import, a stylesheet
// link) or gives a sheet Parse cannot split (unbalanced or stray braces, an unterminated string,
// text with no rule). The expected output is then the sheet text byte for byte, with nothing added
// or dropped.
TEST(IconSheet, CarriesTheWholeSheetWhenItCannotSeeThrough) {
  struct Case {
    const char* name;
    std::string sheet;
    std::string content;
    std::string css;
  } cases[] = {
      {"caller css imports a sheet", Sheet(), "<p>x</p>", "@import url(\"https://example.com/a.css\");"},
      {"document links a sheet", Sheet(), "<link rel=\"stylesheet\" href=\"a.css\"><p>x</p>", ""},
      {"unbalanced block", ".bi-a::before { content: \"a\"; \n.x { color: red }", "<p>x</p>", ""},
      {"stray closing brace", "} .bi-a::before { content: \"a\" }", "<p>x</p>", ""},
      {"unterminated string", ".bi-a::before { content: \"a; }\n", "<p>x</p>", ""},
      {"no rule at all", "I", "<p>x</p>", ""},
  };
  for (const auto& c : cases) {
    const IconSheet sheet = IconSheet::Parse(c.sheet);
    std::string out;
    sheet.AppendNeeded(out, c.content, c.css);
    EXPECT_EQ(out, c.sheet) << c.name;
  }
}

// The @media block, the selector grouped with p, the descendant selector and this two-family
// @font-face all stay for a document that uses no icon, while the plain .bi-b rule is dropped.
TEST(IconSheet, RulesItDoesNotKnowGoIntoEveryDocument) {
  // Each of these may apply to an element of any class.
  const std::string sheet =
      "@media print { .bi-a::before { content: \"a\" } }\n"
      ".bi-a::before, p::before { content: \"b\" }\n"
      ".bi-a .x::before { content: \"c\" }\n"
      "@font-face { font-family: a, b; src: url(x) }\n"
      ".bi-b::before { content: \"d\" }\n";
  const IconSheet parsed = IconSheet::Parse(sheet);
  ASSERT_TRUE(parsed.parsed());
  std::string out;
  parsed.AppendNeeded(out, "<p>plain</p>", "");
  // Everything before the newline that opens the .bi-b rule. Because each rule carries its leading
  // white space, dropping .bi-b also drops that newline and the sheet's final one.
  EXPECT_EQ(out, sheet.substr(0, sheet.find("\n.bi-b")));
}

// Runs the embedded icon sheet through the same parser, checking the split on real data rather
// than the fixture.
TEST(IconSheet, BuiltInSheetSplitsIntoFontBaseRuleAndOneRulePerIcon) {
  auto text = FindEmbedded("assets/bootstrap-icons.css");
  ASSERT_TRUE(text);
  const IconSheet sheet = IconSheet::Parse(std::string(*text));
  ASSERT_TRUE(sheet.parsed());

  std::string none;
  sheet.AppendNeeded(none, "<h1>Invoice</h1><table><tr><td>1</td></tr></table>", "h1{color:navy}");
  // A document with no icon gets nothing at all, so the embedded sheet holds no rule outside the
  // shared part and the icon rules.
  EXPECT_EQ(none, "");

  std::string some;
  sheet.AppendNeeded(some, "<h1><i class=\"bi bi-receipt\"></i> Invoice <i class=\"bi-alarm\"></i></h1>", "");
  EXPECT_NE(some.find("@font-face"), std::string::npos);
  EXPECT_NE(some.find("[class*=\" bi-\"]::before"), std::string::npos);
  EXPECT_NE(some.find(".bi-receipt::before"), std::string::npos);
  EXPECT_NE(some.find(".bi-alarm::before"), std::string::npos);
  // Icons whose names extend a used one (alarm-fill, receipt-cutoff) stay out, because matching is
  // by whole class name and not by prefix.
  EXPECT_EQ(some.find(".bi-alarm-fill::before"), std::string::npos);
  EXPECT_EQ(some.find(".bi-receipt-cutoff::before"), std::string::npos);
  // The output for two icons must be at least 80000 bytes shorter than the full sheet.
  EXPECT_LT(some.size(), text->size() - 80000) << "more than the font and a few rules";
}

}  // namespace
}  // namespace qp::pdf
