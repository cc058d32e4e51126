#include "pdf/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qp::pdf {
namespace {

struct Case {
  std::string_view input;
  std::string_view output;
};

class SanitizerTest : public ::testing::Test {
 protected:
  void ExpectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(sanitizer_.Sanitize(c.input), c.output) << "input: " << c.input;
    }
  }
  // The output for <a href="...">t</a>, to keep URL tables short.
  std::string Link(std::string_view href) {
    return sanitizer_.Sanitize("<a href=\"" + std::string(href) + "\">t</a>");
  }
  std::string Image(std::string_view src) {
    return sanitizer_.Sanitize("<img src=\"" + std::string(src) + "\">");
  }

  Sanitizer sanitizer_ = newSanitizer();
};

TEST_F(SanitizerTest, AttributesFollowTheirRules) {
  ExpectAll({
      {R"~(<p onclick="x()" class="c" style="color:red">t</p>)~",
       R"(<p class="c" style="color:red">t</p>)"},
      {R"(<div data-x="1" id="main" lang="en-US" dir="RTL" title="A title." onmouseover="x">x</div>)",
       R"(<div id="main" lang="en-US" dir="RTL" title="A title.">x</div>)"},
      // lang needs two letters in a row; id one identifier character; title
      // only letters, digits, blanks and a little punctuation.
      {R"(<span lang="a1" id="$$" title="x<y">a</span><span id="$a$">b</span>)",
       R"(<span>a</span><span id="$a$">b</span>)"},
      {R"(<td nowrap="whatever" scope="xcolx" colspan="2" rowspan="two" headers="h1 h2" abbr="a" width="10%">c</td>)",
       R"(<td nowrap="whatever" scope="xcolx" colspan="2" headers="h1 h2" abbr="a" width="10%">c</td>)"},
      {R"(<img src="/a.png" width="3cm" height="50%" alt="Logo" align="LEFT" usemap="#m" onerror="x">)",
       R"(<img src="/a.png" height="50%" alt="Logo" align="LEFT" usemap="#m">)"},
      {R"(<ol type="I" start="3"><li value="3" type="disc">a</li></ol><ul type="star"></ul>)",
       R"(<ol type="I"><li value="3" type="disc">a</li></ol><ul></ul>)"},
      {R"(<details open>x</details><details open="no">y</details>)",
       R"(<details open="">x</details><details>y</details>)"},
      {R"(<time datetime="2024-01-02T10:20:30.5+01:00">t</time><time datetime="yesterday">u</time>)",
       R"(<time datetime="2024-01-02T10:20:30.5+01:00">t</time><time>u</time>)"},
      // Elements without attributes of their own keep only the global ones.
      {R"(<abbr class="x" title="t">A</abbr><bdi dir="ltr" class="x">b</bdi>)",
       R"(<abbr title="t">A</abbr><bdi dir="ltr">b</bdi>)"},
      // Duplicates are judged one by one; values are escaped again.
      {R"(<p class="a" class="b&quot;" title="it's">x</p>)",
       R"(<p class="a" class="b&#34;" title="it&#39;s">x</p>)"},
      {R"(<table summary="S" width="100" border="1"><tr valign="top" align="middle"><th scope="row">h</th></tr></table>)",
       R"(<table summary="S" width="100"><tr valign="top"><th scope="row">h</th></tr></table>)"},
      {R"(<bar-code type="ean13" show-text="true" foreground="#000" onclick="x">123</bar-code>)",
       R"(<bar-code type="ean13" show-text="true" foreground="#000">123</bar-code>)"},
  });
}

TEST_F(SanitizerTest, ElementsWithoutSurvivingAttributes) {
  ExpectAll({
      // Kept bare: most elements, and the two code elements, which have a
      // default for every attribute.
      {"<div><b>x</b></div>", "<div><b>x</b></div>"},
      {"<qr-code>https://example.com</qr-code>", "<qr-code>https://example.com</qr-code>"},
      {R"(<qr-code onclick="x">d</qr-code><bar-code>1</bar-code>)", "<qr-code>d</qr-code><bar-code>1</bar-code>"},
      {R"(<qr-code width="4cm">data</qr-code>)", R"(<qr-code width="4cm">data</qr-code>)"},
      // Not kept bare: the tags go, the content stays, and the matching end
      // tag goes too.
      {R"(<main>x</main><main class="m">y</main>)", R"(x<main class="m">y</main>)"},
      {R"(<bdo dir="up">x</bdo><bdo dir="rtl">y</bdo>)", R"(x<bdo dir="rtl">y</bdo>)"},
      {R"(<meter value=".5" min="-1e3" max="x">m</meter><meter max="x">n</meter><progress>p</progress>)",
       R"(<meter value=".5" min="-1e3">m</meter>n)" "p"},
      {R"(<map name="a b">x</map><area shape="star">y)", "xy"},
      {"<a>x<b>y</b></a>z", "x<b>y</b>z"},
      {R"(<main><main class="k">x</main></main>)", R"(<main class="k">x</main>)"},
      {"<a>x</b>y</a>", "x</b>y"},
      // A self-closing tag pushes nothing, so a later end tag is written.
      {"<a/>x</a>", "x</a>"},
  });
}

TEST_F(SanitizerTest, ElementsOutsideTheListLoseTagsOrContent) {
  ExpectAll({
      {"<script>alert(1)</script>ok", "ok"},
      {R"(<iframe src="x"><p>in</p></iframe>after)", "after"},
      {"<object><object>a</object>b</object>c", "c"},
      {"<noscript><b>n</b></noscript><title>T</title><noembed>e</noembed>x", "x"},
      {"<script/>alert(1)</script>ok", "ok"},
      {"<script>never closed <p>x</p>", ""},
      // A stray end tag does not leave the element count below zero.
      {"</script>x<script>y</script>z", "xz"},
      {"</iframe></iframe><p>kept</p>", "<p>kept</p>"},
      // frame is void: nothing after it is lost.
      {"<frame src=x>after", "after"},
      {R"(<form action="/x"><input name="a">text<button>b</button></form>)", "textb"},
      {R"(<font color="red">x</font><center>y</center><svg><circle/></svg>z)", "xyz"},
      {"<html><head><link rel=x></head><body>b</body></html>", "b"},
  });
}

TEST_F(SanitizerTest, TextCommentsAndStyles) {
  ExpectAll({
      {R"(a < b & "c" 'd' > e)", "a &lt; b &amp; &#34;c&#34; &#39;d&#39; &gt; e"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<textarea><b>x</b></textarea>", "&lt;b&gt;x&lt;/b&gt;"},
      {"<!DOCTYPE html><!-- c --><p>x</p><?pi?><![CDATA[y]]>", "<p>x</p>"},
      {std::string_view("a\0b", 3), "ab"},
      // A carriage return from a reference stays one, in text and values.
      {"a&#13;b&#xd c\r\nd", "a&#13;b&#13; c\nd"},
      {"<p title=\"a&#13;b\">x</p>", "<p title=\"a&#13;b\">x</p>"},
      // Style text is written as it is, with its tags; text after it is escaped again.
      {R"(<style>p > a { content: "<&>" }</style>)", R"(<style>p > a { content: "<&>" }</style>)"},
      {R"(<STYLE media="print">a>b</Style >c>d)", "<style>a>b</style>c&gt;d"},
      {"<style>a{}</style><p>x>y</p>", "<style>a{}</style><p>x&gt;y</p>"},
      {"<style><b>x</b></style>", "<style><b>x</b></style>"},
      // A self-closing style tag opens a style element all the same; its
      // text must stay the style sheet it is, not become escaped text.
      {"<style/>p>b{color:red}</style>x>y", "<style/>p>b{color:red}</style>x&gt;y"},
      {"<style/><b>x</b>", "<style/><b>x</b>"},
      // Markup is not repaired.
      {"<b><i>x</b></i>", "<b><i>x</b></i>"},
      {"<div><p>x", "<div><p>x"},
      {"</div>x<br/>", "</div>x<br/>"},
  });
}

TEST_F(SanitizerTest, MalformedUtf8IsReadAsReplacementCharacters) {
  // Each maximal malformed part becomes one U+FFFD, as a browser decodes it.
  // Passed through, a lone lead byte before a quote reached the browser as it
  // was, and the DevTools message carrying the document went unanswered.
  ExpectAll({
      {"<p class=\"\xF0\" class=\" onclick=alert(1) x=\">x\xC3</p>",
       "<p class=\"\xEF\xBF\xBD\" class=\" onclick=alert(1) x=\">x\xEF\xBF\xBD</p>"},
      {"<style>p{}\xE0\x80</style>", "<style>p{}\xEF\xBF\xBD\xEF\xBF\xBD</style>"},
      {"\xC0\xBC" "b\xC0\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<p>\xED\xA0\x80</p>", "<p>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</p>"},
      {"<img src=\"/a\xF0.png\" alt=\"a\">", "<img src=\"/a%EF%BF%BD.png\" alt=\"a\">"},
      // Well-formed text of every length is left alone.
      {"<p title=\"\xC3\xA9\">\xE2\x82\xAC\xF0\x9F\x98\x80</p>", "<p title=\"\xC3\xA9\">\xE2\x82\xAC\xF0\x9F\x98\x80</p>"},
  });
}

TEST_F(SanitizerTest, BlankInputComesBackUnchanged) {
  for (std::string_view blank : {"", " ", " \n\t \n", "\u00a0\u3000"}) {
    EXPECT_EQ(sanitizer_.Sanitize(blank), blank);
  }
}

// Inputs the fuzzer found where a second pass changed the output.
TEST_F(SanitizerTest, SanitizingTwiceChangesNothing) {
  for (std::string_view html : {
           "<style>p{color:red}</style><style/><b>after</b>",
           "<mg src=\"x\">mass=4 cthdxt/htmlrc=\"&#xdidt cth=\"20%\">mass=4 cimg==\">",
           "<p title=\"&#13;\">&#13;&#x0D;</p>",
       }) {
    const std::string once = sanitizer_.Sanitize(html);
    EXPECT_EQ(sanitizer_.Sanitize(once), once) << "input: " << html;
  }
}

// Text is scanned for bytes to escape many at a time; each such byte must
// be found wherever it falls in a block.
TEST_F(SanitizerTest, EveryEscapedByteIsFoundAtEveryPosition) {
  const std::pair<std::string, std::string> escapes[] = {
      {"&amp;", "&amp;"}, {"&lt;", "&lt;"}, {"&gt;", "&gt;"}, {"\"", "&#34;"}, {"'", "&#39;"}, {"&#13;", "&#13;"}};
  for (const auto& [in, want] : escapes) {
    for (size_t at : {0, 1, 15, 16, 17, 31, 40}) {
      std::string text(41, 'x');
      std::string expected = text;
      text.replace(at, 1, in);
      expected.replace(at, 1, want);
      EXPECT_EQ(sanitizer_.Sanitize("<p>" + text + "</p>"), "<p>" + expected + "</p>") << in << " at " << at;
    }
  }
}

TEST_F(SanitizerTest, ScriptUrlsAreRefusedInEverySpelling) {
  for (std::string_view href : {
           "javascript:alert(1)",
           "JaVaScRiPt:alert(1)",
           "  javascript:alert(1)",
           "&#106;avascript:alert(1)",
           "&#x6A;avascript:alert(1)",
           "&#0000106&#0000097vascript:alert(1)",
           "jav&#x09;ascript:alert(1)",
           "jav&Tab;ascript:alert(1)",
           "java\tscript:alert(1)",
           "java\nscript:alert(1)",
           "jav&NewLine;ascript:alert(1)",
           "java\r\nscript:alert(1)",
           "javascript&colon;alert(1)",
           "&#1;javascript:alert(1)",
           "&nbsp;javascript:alert(1)",
           "\u2003javascript:alert(1)",
           "javascript://%0Aalert(1)",
           "vbscript:msgbox(1)",
           "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
           "file:///etc/passwd",
           "ftp://example.com/",
       }) {
    EXPECT_EQ(Link(href), "t") << "href: " << href;
  }
  // Without the colon decoded, the text is a harmless relative path.
  EXPECT_EQ(Link("javascript&colonalert(1)"), R"~(<a href="javascript&amp;colonalert(1)" rel="nofollow">t</a>)~");
}

TEST_F(SanitizerTest, UrlsAreWrittenBackFromTheirParsedForm) {
  struct UrlCase {
    std::string_view href;
    std::string_view written;  // empty: refused
  };
  const std::vector<UrlCase> cases = {
      {"page.html", "page.html"},
      {" /trimmed ", "/trimmed"},
      {"//cdn.example.com/x", "//cdn.example.com/x"},
      {"#top", "#top"},
      {"?q=1&amp;r=2", "?q=1&amp;r=2"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      // The scheme is lower-cased; case and dot segments elsewhere stay.
      {"HTTPS://Example.COM/A/../B/./c?Q=1#Frag", "https://Example.COM/A/../B/./c?Q=1#Frag"},
      {"http://x/%7e%2F", "http://x/%7e%2F"},
      // Characters that browsers accept bare are escaped, not refused.
      {"http://example.com/a|b^c{d}e\\f`g", "http://example.com/a%7Cb%5Ec%7Bd%7De%5Cf%60g"},
      {"https://例え.jp/パス?q=ü#ß",
       "https://%E4%BE%8B%E3%81%88.jp/%E3%83%91%E3%82%B9?q=%C3%BC#%C3%9F"},
      {"mailto:Zoë@example.com", "mailto:Zo%C3%AB@example.com"},
      {"/a[1]&quot;b&quot;&lt;c&gt;", "/a%5B1%5D%22b%22%3Cc%3E"},
      {"a#b#c", "a#b%23c"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      // An empty fragment is not written; nothing at all is refused.
      {"page#", "page"},
      {"#", ""},
      {"", ""},
      {"   ", ""},
      // Malformed escapes and hosts are refused.
      {"http://x/%zz", ""},
      {"/a%2", ""},
      {"/a%", ""},
      {"http://x/?q=%G1", ""},
      {"http://x/#%", ""},
      {"http://exa|mple.com/", ""},
      {"http://a{b}.com/", ""},
      {"http://ex%41mple.com/", ""},
      {"http://us|er@x/", ""},
      {"http://x:80a/", ""},
      {"http://a:b:c/", ""},
      {"//x:1x", ""},
      {"http://[::1/", ""},
      {"1a:b", ""},
      {":x", ""},
      {"http://a b.com/", ""},
      {"/docs/a b", ""},
  };
  for (const UrlCase& c : cases) {
    const std::string expected = c.written.empty()
                                     ? std::string("t")
                                     : "<a href=\"" + std::string(c.written) + "\" rel=\"nofollow\">t</a>";
    EXPECT_EQ(Link(c.href), expected) << "href: " << c.href;
  }
}

TEST_F(SanitizerTest, ImageDataUrls) {
  struct ImageCase {
    std::string_view src;
    std::string_view written;  // empty: refused, and the bare img goes with it
  };
  const std::vector<ImageCase> cases = {
      {"data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="},
      {"data:image/svg+xml;base64,PHN2Zy8+", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"data:image/gif;base64,R0lGODlhAQABAAAAACw=", "data:image/gif;base64,R0lGODlhAQABAAAAACw="},
      {"DATA:image/webp;base64,UklGRg==", "data:image/webp;base64,UklGRg=="},
      // Line breaks inside the Base64 body are removed.
      {"data:image/png;base64,iVBO\nRw0K\r\nGgo=", "data:image/png;base64,iVBORw0KGgo="},
      {"data:image/jpg;base64,iVBORw0KGgo=", ""},
      {"data:image/png;base64,iVBORw0KGgo", ""},
      {"data:image/png;base64,iVBO*w0KGgo=", ""},
      {"data:image/png;base64,iVBO Rw0KGgo=", ""},
      {"data:image/png;base64,iVBO\tRw0KGgo=", ""},
      {"data:image/png;base64,iVBORw0KGgo=#x", ""},
      {"data:image/png;base64,iVBORw0KGgo=?x", ""},
      {"data:image/png,rawbytes", ""},
      {"data:IMAGE/PNG;base64,iVBORw0KGgo=", ""},
      {"data:text/plain;base64,aGk=", ""},
      {"data:image/svg+xml;utf8,<svg onload=alert(1)>", ""},
      {"a b.png", ""},
  };
  for (const ImageCase& c : cases) {
    const std::string expected =
        c.written.empty() ? std::string() : "<img src=\"" + std::string(c.written) + "\">";
    EXPECT_EQ(Image(c.src), expected) << "src: " << c.src;
  }
}

TEST_F(SanitizerTest, LinksGetNofollow) {
  ExpectAll({
      // rel is not allowed on a, so it is replaced by the added one.
      {R"(<a href="/x" rel="noopener" class="c">t</a>)", R"(<a href="/x" class="c" rel="nofollow">t</a>)"},
      {R"(<area href="/x" rel="noopener">)", R"(<area href="/x" rel="noopener nofollow">)"},
      {R"(<area rel="nofollow" href="/x">)", R"(<area rel="nofollow" href="/x">)"},
      {R"(<area href="/x" rel="a" rel="b">)", R"(<area href="/x" rel="a nofollow" rel="b nofollow">)"},
      // No surviving href, no rel.
      {R"(<area rel="x" href="javascript:x">)", R"(<area rel="x">)"},
      {R"(<a href="javascript:x" title="t">y</a>)", R"(<a title="t">y</a>)"},
      {R"(<a href="/a" href="javascript:x">y</a>)", R"(<a href="/a" rel="nofollow">y</a>)"},
      // Other URL attributes are checked the same way but get no rel.
      {R"(<blockquote cite="http://x/y">q</blockquote><q cite="javascript:x">y</q>)",
       R"(<blockquote cite="http://x/y">q</blockquote><q>y</q>)"},
      // del and ins cite must be paragraph text and a URL.
      {R"(<del cite="/why" datetime="2024">a</del><ins cite="http://x">b</ins><del cite="old page">c</del>)",
       R"(<del cite="/why" datetime="2024">a</del><ins>b</ins><del>c</del>)"},
  });
}

TEST_F(SanitizerTest, TokenizerFailureYieldsNothing) {
  Sanitizer limited(SanitizerOptions{.max_token_size = 16});
  EXPECT_EQ(limited.Sanitize("<p>ok</p>"), "<p>ok</p>");
  EXPECT_EQ(limited.Sanitize(R"(<p>ok</p><p class="a value that is too long">x</p>)"), "");
}

TEST_F(SanitizerTest, OnePolicyServesManyThreads) {
  const std::string html =
      R"(<p class="c" onclick="x"><a href="http://example.com/a|b">l</a><img src="data:image/png;base64,iVBORw0KGgo="></p>)";
  const std::string expected = sanitizer_.Sanitize(html);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) mismatches[t] += sanitizer_.Sanitize(html) != expected;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(ValidateCSS, RefusesAClosingStyleTagInAnyCase) {
  EXPECT_TRUE(ValidateCSS("p { color: red }"));
  EXPECT_TRUE(ValidateCSS("a::after { content: '<style' }"));
  EXPECT_TRUE(ValidateCSS(""));
  for (std::string_view css : {"</style><script>alert(1)</script>", "a{}</STYLE>", "x</StYlE"}) {
    Result<void> r = ValidateCSS(css);
    ASSERT_FALSE(r) << css;
    EXPECT_EQ(r.error().text(), "invalid request: css must not contain </style");
    EXPECT_TRUE(Is(r.error(), ErrInvalidRequest()));
  }
}

}  // namespace
}  // namespace qp::pdf
