// Table HTML loses the elements that reach the network past the request
// filter, and nothing else.
#include "pdf/resource_hints.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/html_tokenizer.hpp"

namespace qp::pdf {
namespace {

// Input HTML, the expected output of removeResourceHints, and a name printed when the two differ.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Runs removeResourceHints and fails the test if it returns an error. The empty fallback lets the
// caller's comparison still run and report.
std::string Removed(std::string_view html) {
  auto r = removeResourceHints(html);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

// These tags are removed: a link whose rel holds one of prefetch, preconnect, dns-prefetch,
// preload, modulepreload or prerender as a white-space separated token; any meta with an
// http-equiv attribute, even an empty one; and any base. Names, attribute names and rel values
// match in any case, character references in rel are decoded first, and a later duplicate rel is
// read too. Only the tag itself goes; the surrounding text and cells stay.
TEST(RemoveResourceHints, HintsMetaRefreshAndBaseGo) {
  const Case cases[] = {
      {"prefetch", "<link rel=prefetch href=http://127.0.0.1:9/a><table></table>", "<table></table>"},
      {"preconnect", "<table><link rel=\"preconnect\" href=\"//h\"></table>", "<table></table>"},
      {"dns-prefetch", "<link rel='dns-prefetch' href='//h'><table>", "<table>"},
      {"preload", "<link rel=preload as=image href=http://h/x.png><table>", "<table>"},
      {"modulepreload", "<link rel=modulepreload href=http://h/m.js><table>", "<table>"},
      {"prerender", "<link rel=prerender href=http://h/><table>", "<table>"},
      {"letter case", "<LINK REL=PreConnect HREF=//h><table>", "<table>"},
      {"one token of several", "<link rel=\"stylesheet\tpreload icon\" href=//h><table>", "<table>"},
      {"self-closing", "<link rel=prefetch href=//h /><table>", "<table>"},
      {"attribute over lines", "<link\nrel=prefetch\nhref=//h\n><table>", "<table>"},
      {"character reference", "<link rel=\"pre&#102;etch\" href=//h><table>", "<table>"},
      {"a later duplicate rel", "<link rel=stylesheet rel=preconnect href=//h><table>", "<table>"},
      {"meta refresh", "<meta http-equiv=refresh content=\"0;url=http://h/\"><table>", "<table>"},
      {"meta with any http-equiv", "<META HTTP-EQUIV=\"\"><meta http-equiv=content-security-policy content=x><table>",
       "<table>"},
      {"base", "<base href=http://h/><table><td><img src=a.png>", "<table><td><img src=a.png>"},
      {"base without attributes", "<BASE><table>", "<table>"},
      {"in a cell", "<table><tr><td>a<link rel=prefetch href=//h>b</td></tr></table>",
       "<table><tr><td>ab</td></tr></table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Removed(c.in), c.want) << c.name;
}

// These are kept: rel tokens that merely contain a removed word, meta without http-equiv, tags
// whose names only begin with link, base or meta, a "<" followed by a space, and empty input. The
// output must equal the input exactly, including letter case, CR characters and comments.
TEST(RemoveResourceHints, EverythingElseStaysByteForByte) {
  const std::string kept[] = {
      "<table class='x'><tr><td>1 &amp; 2</td></tr></table>",
      "<TABLE\r\n  BORDER=1><!-- <p> --><tr><td>a\rb</td></tr>\r\n</TABLE>",
      "<table><link rel=stylesheet href=\"data:text/css,td{color:red}\"><link rel=prefetchx href=//h>",
      "<table><link rel=\"icon prefetch-later\"><meta charset=utf-8><meta name=viewport content=x>",
      "<table><linked><basefont size=3><metadata></metadata><link-x rel=prefetch><base-x>",
      "<table><td>a < link rel=prefetch and <base</td>",
      "",
  };
  for (const std::string& html : kept) EXPECT_EQ(Removed(html), html) << html;
}

TEST(RemoveResourceHints, LineEndingsOutsideTheRemovedTagsAreKept) {
  // Line breaks inside a removed tag go with it; every CR and LF outside stays in place.
  EXPECT_EQ(Removed("a\r\n<link rel=prefetch\r\n href=//h>\r\n<table>\r\r\n<meta http-equiv=refresh>\r"),
            "a\r\n\r\n<table>\r\r\n\r");
}

// Markup the tokenizer reads as text, where svg and math content would read
// tags, cannot become a live tag either way: its "<" is escaped, which reads
// the same in text and attribute values.
TEST(RemoveResourceHints, LookalikesOutsideMarkupLoseTheirOpeningBracket) {
  // Such lookalikes appear in svg style and math title text, attribute values, comments, and a tag
  // cut off at the end of input. Each keeps its text, but its "<" becomes "&lt;". An attribute
  // value inside a removed tag disappears with the tag.
  const Case cases[] = {
      {"style inside svg", "<table><svg><style></svg><link rel=preconnect href=//h></style></svg>",
       "<table><svg><style></svg>&lt;link rel=preconnect href=//h></style></svg>"},
      {"title inside math", "<math><title><base href=//h></title></math><table>",
       "<math><title>&lt;base href=//h></title></math><table>"},
      {"attribute value", "<table title=\"<meta http-equiv=refresh>\">", "<table title=\"&lt;meta http-equiv=refresh>\">"},
      {"inside a kept link", "<link rel=stylesheet title=\"<link rel=prefetch href=//h>\"><table>",
       "<link rel=stylesheet title=\"&lt;link rel=prefetch href=//h>\"><table>"},
      {"comment", "<!-- <link rel=prefetch href=//h> --><table>", "<!-- &lt;link rel=prefetch href=//h> --><table>"},
      {"cut off at the end", "<table><link rel=preconnect href=//h", "<table>&lt;link rel=preconnect href=//h"},
      {"inside a removed tag", "<link rel=preload title='<base>'><table>", "<table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Removed(c.in), c.want) << c.name;
}

// A "<" in text right before a removed tag would open a tag with what
// follows it.
TEST(RemoveResourceHints, RemovalJoinsNoTextIntoATag) {
  // Removing the base tag from "a <<base ...>link..." leaves the first "<" right before "link", so
  // that "<" is escaped. In the second case, two adjacent removals leave "<" before "/table",
  // which is escaped too.
  const Case cases[] = {
      {"text then removed base", "<table>a <<base href=//h>link rel=preconnect href=//h>",
       "<table>a &lt;link rel=preconnect href=//h>"},
      {"two removals in a row", "<table><<base><meta http-equiv=x>/table>", "<table>&lt;/table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Removed(c.in), c.want) << c.name;
}

// Whatever the input (none of these holds a tag worth keeping), the result
// holds no link, meta or base tag and nothing that would open one if read as
// markup, so a second pass changes nothing.
TEST(RemoveResourceHints, ResultIsAFixedPoint) {
  // Nested and overlapping lookalikes, arranged so that one pass of removal could bring a new tag
  // together.
  const std::string inputs[] = {
      "<<<base>base>base>link rel=prefetch>",
      "<svg><style><p><xmp><a title=\"</xmp><link rel=preconnect href=//x>\"></style>",
      "<link<link rel=preconnect href=//h><table>",
      "<plaintext><meta http-equiv=refresh content=0>",
      "<textarea><base href=//h></textarea><noscript><link rel=dns-prefetch href=//h></noscript>",
      "<table><!--<base>--><base><!--><link rel=prefetch href=//h>-->",
      "<<link rel=prefetch>/style><<meta http-equiv=a>base href=x>",
  };
  // A "<" followed by one of the three names in any case, then a tab, LF, FF, space, "/", ">" or
  // the end of text: the text that would start such a tag.
  const std::regex opener("<(link|meta|base)([\t\n\f />]|$)", std::regex::icase);
  for (const std::string& in : inputs) {
    std::string once = Removed(in);
    EXPECT_EQ(Removed(once), once) << in;
    EXPECT_FALSE(std::regex_search(once, opener)) << in << " -> " << once;
    // A second check runs the output through HtmlTokenizer and requires that no start tag named
    // link, meta or base remains.
    HtmlTokenizer t(once);
    while (t.Next()) {
      if (t.token().type != HtmlTokenType::kStartTag) continue;
      for (const char* name : {"link", "meta", "base"}) EXPECT_NE(t.token().name, name) << in << " -> " << once;
    }
  }
}

}  // namespace
}  // namespace qp::pdf
