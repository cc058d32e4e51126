/*
 * Round-trip tests for the HTML parser and serializer, plus checks of the parser's time and memory
 * limits. RoundTrip parses markup as a whole document or as a fragment, then writes either the
 * entire tree or only the root's children. CheckCases compares that output with the expected text
 * and, for stable cases, parses it again to check that the output reproduces itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "pdf/html_parse.hpp"
#include "pdf/html_serializer.hpp"

namespace qp::pdf {
namespace {

// The document flag picks both how the markup is parsed and whether the root itself or only its
// children are written.
std::string RoundTrip(const std::string& markup, bool document) {
  auto tree = ParseHTML(markup, document);
  EXPECT_TRUE(tree.has_value()) << markup << ": " << tree.error().text();
  // On a parse failure an empty string is returned so the caller's comparison also fails with the
  // case name.
  if (!tree) return "";
  std::string out;
  if (document) {
    SerializeHTML((*tree)->Root(), out);
  } else {
    SerializeHTMLChildren((*tree)->Root(), out);
  }
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
  // Set to false where the output cannot reproduce itself, such as plaintext, whose end tag reads
  // back as text.
  bool stable = true;  // reads back to itself
};

void CheckCases(const std::vector<Case>& cases, bool document) {
  for (const Case& c : cases) {
    const std::string got = RoundTrip(c.in, document);
    EXPECT_EQ(got, c.out) << c.name;
    // Written markup reads back to the same tree.
    if (c.stable) EXPECT_EQ(RoundTrip(got, document), got) << c.name << " (second round)";
  }
}

TEST(HTMLSerializer, FragmentRoundTrip) {
  // Text keeps quotes but escapes &, <, > and non-breaking spaces, and other entities such as
  // &copy; come out as raw characters. Attributes are double-quoted with < and > left bare. A pre
  // that starts with two newlines keeps both, because parsing drops the first one; a single
  // leading newline disappears.
  CheckCases(
      {
          {"text escaping", "a &amp; b &lt; c &gt; d&nbsp;e \"q\" 'a' &copy;",
           "a &amp; b &lt; c &gt; d&nbsp;e \"q\" 'a' \xC2\xA9"},
          {"attribute escaping", "<p title='a\"b&amp;c&nbsp;<>' data-x=y>x</p>",
           "<p title=\"a&quot;b&amp;c&nbsp;<>\" data-x=\"y\">x</p>"},
          {"void elements", "<br><img src=a><hr/><input disabled><wbr></wbr>x",
           "<br/><img src=\"a\"/><hr/><input disabled=\"\"/><wbr/>x"},
          {"raw text kept", "<style>a > b { content: \"&amp;\" }</style><script>if (a < b && c) {}</script>",
           "<style>a > b { content: \"&amp;\" }</style><script>if (a < b && c) {}</script>"},
          {"xmp iframe noembed noframes", "<xmp><b>&amp;</xmp><iframe><i>&</iframe><noembed>a<b</noembed><noframes>&lt;</noframes>",
           "<xmp><b>&amp;</xmp><iframe><i>&</iframe><noembed>a<b</noembed><noframes>&lt;</noframes>"},
          // Nothing ends plaintext, so its end tag reads back as text.
          {"plaintext to the end", "<plaintext><b>&amp;</b>", "<plaintext><b>&amp;</b></plaintext>", false},
          // Parsed with scripting off, so the text inside is markup-escaped text.
          {"noscript text stays escaped",
           "<noscript>&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;<b>b</b></noscript>",
           "<noscript>&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;<b>b</b></noscript>"},
          {"svg style is markup", "<svg><style>&lt;/style&gt;&lt;img src=x&gt;</style></svg>",
           "<svg><style>&lt;/style&gt;&lt;img src=x&gt;</style></svg>"},
          {"pre keeps its leading newline", "<pre>\n\nx</pre><pre>\ny</pre>", "<pre>\n\nx</pre><pre>y</pre>"},
          {"textarea and listing", "<textarea>\n\na&lt;</textarea><listing>\n\nb</listing>",
           "<textarea>\n\na&lt;</textarea><listing>\n\nb</listing>"},
          {"svg names and attributes",
           "<svg viewbox=\"0 0 1 1\"><foreignobject><p>x</p></foreignobject><lineargradient/>"
           "<image xlink:href=\"a\" xml:lang=\"en\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"/></svg>",
           "<svg viewBox=\"0 0 1 1\"><foreignObject><p>x</p></foreignObject><linearGradient></linearGradient>"
           "<image xlink:href=\"a\" xml:lang=\"en\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"></image></svg>"},
          {"mathml", "<math definitionurl=x><mi>x</mi><annotation-xml encoding=\"text/html\"><b>y</b></annotation-xml></math>",
           "<math definitionURL=\"x\"><mi>x</mi><annotation-xml encoding=\"text/html\"><b>y</b></annotation-xml></math>"},
          {"cdata becomes text", "<svg><![CDATA[a<b&]]></svg>", "<svg>a&lt;b&amp;</svg>"},
          {"comments", "<!-- c --><p>x<!--y--></p><!---->", "<!-- c --><p>x<!--y--></p><!---->"},
          {"custom element spelling", "<My-Element Data-X=1>t</MY-element>", "<my-element data-x=\"1\">t</my-element>"},
          // "</>" is ignored; the tag after it keeps its own name.
          {"names after an empty end tag",
           "x</><my-el>y</my-el></></><my-b a=1>z</my-b><svg></><foreignObject><p>f</p></foreignObject></svg>",
           "x<my-el>y</my-el><my-b a=\"1\">z</my-b><svg><foreignObject><p>f</p></foreignObject></svg>"},
          {"template", "<template><tr><td>t</td></tr></template>", "<template><tr><td>t</td></tr></template>"},
          {"tables repaired", "<table><tr><td>1</table>", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
          {"lone row loses its tags", "<tr><td>x", "x"},
          {"misnesting repaired", "<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
          {"text only", "plain", "plain"},
          {"empty", "", ""},
      },
      false);
}

TEST(HTMLSerializer, DocumentRoundTrip) {
  // Document output always has head and body, a lowercase doctype name with double-quoted
  // identifiers, and comments kept outside the html element.
  CheckCases(
      {
          {"full document", "<!DOCTYPE html><html lang=en><head><title>t &amp;</title></head><body>x</body></html>",
           "<!DOCTYPE html><html lang=\"en\"><head><title>t &amp;</title></head><body>x</body></html>"},
          {"implied parts", "<html>x", "<html><head></head><body>x</body></html>"},
          {"doctype identifiers",
           "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\"><html></html>",
           "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">"
           "<html><head></head><body></body></html>"},
          {"system identifier only", "<!doctype html system 'about:legacy-compat'><html></html>",
           "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><html><head></head><body></body></html>"},
          {"comments around the root", "<!--a--><html><body></body></html><!--b-->",
           "<!--a--><html><head></head><body></body></html><!--b-->"},
      },
      true);
}

TEST(HTMLSerializer, DeepNestingNeedsNoStack) {
  // 100000 levels is deep enough that writing one call frame per level could exhaust the call
  // stack.
  constexpr int kDepth = 100000;
  std::string in;
  for (int i = 0; i < kDepth; ++i) in += "<span>";
  in += "x";
  // The expected output is the input with all 100000 spans closed in reverse order.
  std::string want = in;
  for (int i = 0; i < kDepth; ++i) want += "</span>";
  EXPECT_EQ(RoundTrip(in, false), want);
}

TEST(HTMLParse, HostileInputHitsLimits) {
  // Nested blocks make tree building quadratic.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  // The limits are sized from the input length, and only the CPU budget is cut to 50 ms so the
  // quadratic case trips it.
  ParseLimits quick = DefaultParseLimits(deep.size());
  quick.max_cpu_time = std::chrono::milliseconds(50);
  auto slow = ParseHTML(deep, false, quick);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text(), "html parsing exceeded its time limit");

  // A formatting element is cloned, attributes and all, into every paragraph
  // it spans: 1 MB of input would need a gigabyte.
  std::string clones = "<p><b title=\"" + std::string(1 << 20, 'x') + "\">x</p>";
  for (int i = 0; i < 1000; ++i) clones += "<p>x";
  auto big = ParseHTML(clones, false);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "html parsing exceeded its memory limit");

  // The same shapes at sensible sizes parse with the default limits.
  EXPECT_TRUE(ParseHTML(deep.substr(0, 5 * 200), true).has_value());
  // Cutting at 20000 bytes ends inside the title, and the appended quote closes it, leaving a
  // title under 20000 bytes spread over three paragraphs.
  EXPECT_TRUE(ParseHTML(clones.substr(0, 20000) + "\">x</p><p>x<p>x", false).has_value());
}

}  // namespace
}  // namespace qp::pdf
