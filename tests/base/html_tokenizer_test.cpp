#include "base/html_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp {
namespace {

// One line per token: S:name[attr=value,...]/ E:name T:text C:comment D:name.
std::string Render(std::string_view html, HtmlTokenizerOptions options = {}) {
  HtmlTokenizer tokenizer(html, options);
  std::string out;
  while (tokenizer.Next()) {
    const HtmlToken& t = tokenizer.token();
    if (!out.empty()) out += '|';
    switch (t.type) {
      case HtmlTokenType::kStartTag:
        out += "S:" + std::string(t.name);
        if (!t.attributes.empty()) {
          out += '[';
          for (size_t i = 0; i < t.attributes.size(); ++i) {
            if (i > 0) out += ',';
            out += std::string(t.attributes[i].name) + "=" + std::string(t.attributes[i].value);
          }
          out += ']';
        }
        if (t.self_closing) out += '/';
        break;
      case HtmlTokenType::kEndTag:
        out += "E:" + std::string(t.name);
        break;
      case HtmlTokenType::kText:
        out += "T:" + std::string(t.data);
        break;
      case HtmlTokenType::kComment:
        out += "C:" + std::string(t.data);
        break;
      case HtmlTokenType::kDoctype:
        out += "D:" + std::string(t.name);
        break;
    }
  }
  if (tokenizer.failed()) out += "|FAILED";
  return out;
}

struct Case {
  std::string_view input;
  std::string_view tokens;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.input), c.tokens) << "input: " << c.input;
  }
}

TEST(HtmlTokenizer, TagsAndAttributes) {
  ExpectAll({
      {"<DIV ID=x Class='a b'>t</DIV>", "S:div[id=x,class=a b]|T:t|E:div"},
      // Duplicates stay, in order; a missing value is empty.
      {"<p class=a CLASS=\"b\" class>", "S:p[class=a,class=b,class=]"},
      // Names may start with '=', quoted values need no space after them, a
      // stray '/' is ignored.
      {"<a =x b='y'c d = \"e\" f/g>", "S:a[=x=,b=y,c=,d=e,f=,g=]"},
      {"<br/><br / ><hr/ >", "S:br/|S:br|S:hr"},
      // In an unquoted value '/' is data, so this is no self-closing tag.
      {"<img src=a/>", "S:img[src=a/]"},
      {"<a b=>", "S:a[b=]"},
      {"<p a=\"<>&quot;'\">", "S:p[a=<>\"']"},
      {"</p class=x>", "E:p"},
      {"<!DOCTYPE html><p>", "D:html|S:p"},
      {"<!doctype HTML PUBLIC \"x\">", "D:html"},
  });
}

TEST(HtmlTokenizer, TextThatIsNotMarkup) {
  ExpectAll({
      {"a < b <3 <", "T:a < b <3 <"},
      {"a</", "T:a</"},
      // "</>" yields nothing at all.
      {"a</>b", "T:a|T:b"},
  });
}

TEST(HtmlTokenizer, CommentsAndBogusComments) {
  ExpectAll({
      {"<!--x-->y", "C:x|T:y"},
      {"<!-->y", "C:|T:y"},
      {"<!--->y", "C:|T:y"},
      {"<!---->y", "C:|T:y"},
      {"<!--a--!>y", "C:a|T:y"},
      {"<!--a--->y", "C:a-|T:y"},
      {"<!-- a <!-- b -->y", "C: a <!-- b |T:y"},
      {"<!--a -- b-->y", "C:a -- b|T:y"},
      {"<?php echo 1 ?>y", "C:?php echo 1 ?|T:y"},
      {"</ p>y", "C: p|T:y"},
      {"<![CDATA[<b>]]>y", "C:[CDATA[<b|T:]]>y"},
      {"<!x>y", "C:x|T:y"},
  });
}

TEST(HtmlTokenizer, EndOfInput) {
  ExpectAll({
      // A tag cut off by the end is dropped, whatever state it was in.
      {"a<p class=\"x", "T:a"},
      {"a<p class=x", "T:a"},
      {"a<p class=", "T:a"},
      {"a<p class", "T:a"},
      {"a<p/", "T:a"},
      {"a<p", "T:a"},
      {"a</p", "T:a"},
      // Comments and doctypes are emitted; unfinished closing dashes are not data.
      {"<!--abc", "C:abc"},
      {"<!--abc--", "C:abc"},
      {"<!--abc--!", "C:abc"},
      {"<!--abc---", "C:abc-"},
      {"<!--", "C:"},
      {"<?x", "C:?x"},
      {"<!DOCTYPE html", "D:html"},
      // Raw text runs to the end; a partial end tag is text.
      {"<style>a</style", "S:style|T:a</style"},
      {"<style>a</style x", "S:style|T:a"},
      {"<script>a", "S:script|T:a"},
  });
}

TEST(HtmlTokenizer, RawTextEndsOnlyAtItsOwnEndTag) {
  ExpectAll({
      {"<style>a</b><p>&amp;</STYLE >x", "S:style|T:a</b><p>&amp;|E:style|T:x"},
      {"<style>a</stylex>b</style/>c", "S:style|T:a</stylex>b|E:style|T:c"},
      {"<style>a</style\tb>c", "S:style|T:a|E:style|T:c"},
      {"<xmp><b>&amp;</xmp>", "S:xmp|T:<b>&amp;|E:xmp"},
      {"<iframe><script>x</script></iframe>", "S:iframe|T:<script>x</script>|E:iframe"},
      {"<noscript><p>x</noscript>", "S:noscript|T:<p>x|E:noscript"},
      {"<noembed>a</noembed><noframes>b</noframes>", "S:noembed|T:a|E:noembed|S:noframes|T:b|E:noframes"},
      // RCDATA decodes references.
      {"<textarea>&lt;b&gt;</b></textarea>", "S:textarea|T:<b></b>|E:textarea"},
      {"<title>a<b>c</TITLE>", "S:title|T:a<b>c|E:title"},
      // A self-closing form does not stop the element from reading raw text.
      {"<style/>a<b></style>c", "S:style/|T:a<b>|E:style|T:c"},
      {"<plaintext></plaintext><b>", "S:plaintext|T:</plaintext><b>"},
      {"<style></style>", "S:style|E:style"},
  });
}

TEST(HtmlTokenizer, ScriptDataEscapes) {
  ExpectAll({
      {"<script>if (a<b) s=\"</scr\"+\"ipt>\";</script>x",
       "S:script|T:if (a<b) s=\"</scr\"+\"ipt>\";|E:script|T:x"},
      // Inside "<!--" a "<script>" opens a section where "</script>" does not end the element.
      {"<script><!--<script>x</script>y--></script>z",
       "S:script|T:<!--<script>x</script>y-->|E:script|T:z"},
      {"<script><!-- x </script>y", "S:script|T:<!-- x |E:script|T:y"},
      {"<script><!--> </script>y", "S:script|T:<!--> |E:script|T:y"},
      {"<script><!--<script>--></script>y", "S:script|T:<!--<script>-->|E:script|T:y"},
  });
}

TEST(HtmlTokenizer, CharacterReferencesInText) {
  ExpectAll({
      {"&amp;&lt;&gt;&quot;&apos;", "T:&<>\"'"},
      // Legacy names work without ';' and take the longest match.
      {"&amp &ampx &copy2 &notit; &notin;", "T:& &x ©2 ¬it; ∉"},
      {"&unknown; &; & &Amp;", "T:&unknown; &; & &Amp;"},
      // The common names near look-alikes and at the very end of the input.
      {"&am;p &lt;;&gt;&ltx&gt", "T:&am;p <;><x>"},
      {"a&lt", "T:a<"},
      {"a&amp", "T:a&"},
      {"&Tab;&NewLine;&nbsp", "T:\t\n\u00a0"},
      {"&NotEqualTilde;", "T:\u2242\u0338"},
      {"&#106;&#x6A;&#X6a&#0106;", "T:jjjj"},
      {"&#128;&#x9F;&#x81;", "T:\u20ac\u0178\xC2\x81"},
      {"&#0;&#xD800;&#x110000;&#99999999999999999999;", "T:\ufffd\ufffd\ufffd\ufffd"},
      {"&# &#x; &#xg", "T:&# &#x; &#xg"},
      {"&CounterClockwiseContourIntegral;", "T:\u2233"},
  });
}

TEST(HtmlTokenizer, CharacterReferencesInAttributes) {
  ExpectAll({
      // After a legacy name without ';', '=' or a letter or digit keeps the text as it is.
      {"<a href=\"?a=1&copy=2&copy;&amp=&ampx&lt\">", "S:a[href=?a=1&copy=2©&amp=&ampx<]"},
      {"<a href='&#106;avascript&colon;'>", "S:a[href=javascript:]"},
      {"<a href=x&amp;y&notit>", "S:a[href=x&y&notit]"},
      {"<a title=&amp!>", "S:a[title=&!]"},
  });
}

TEST(HtmlTokenizer, NewlinesAndNul) {
  ExpectAll({
      {"a\r\nb\rc", "T:a\nb\nc"},
      {"<p a=\"x\r\ny\">", "S:p[a=x\ny]"},
      {"<style>a\rb</style\r>", "S:style|T:a\nb|E:style"},
      // NUL stays in ordinary text and becomes U+FFFD everywhere else.
      {std::string_view("a\0b", 3), std::string_view("T:a\0b", 5)},
      {std::string_view("<p\0 a\0=\"\0\">", 11), "S:p\ufffd[a\ufffd=\ufffd]"},
      {std::string_view("<style>\0</style>", 16), "S:style|T:\ufffd|E:style"},
  });
}

TEST(HtmlTokenizer, RawTextIsTheSourceOfEachToken) {
  const std::string_view html = "<P Class=\"a&amp;b\">x&lt;y</P><!--c-->";
  HtmlTokenizer tokenizer(html);
  std::vector<std::string> raw;
  while (tokenizer.Next()) raw.emplace_back(tokenizer.token().raw);
  EXPECT_EQ(raw, (std::vector<std::string>{"<P Class=\"a&amp;b\">", "x&lt;y", "</P>", "<!--c-->"}));
}

TEST(HtmlTokenizer, TokenLimitFails) {
  HtmlTokenizer tokenizer("<p>short</p><p class=\"a long attribute value\">", {.max_token_size = 16});
  int tokens = 0;
  while (tokenizer.Next()) ++tokens;
  EXPECT_EQ(tokens, 3);
  ASSERT_TRUE(tokenizer.failed());
  EXPECT_EQ(tokenizer.error().text(), "html token of 34 bytes exceeds the limit of 16 bytes");

  HtmlTokenizer at_end("<p>");
  while (at_end.Next()) {
  }
  EXPECT_FALSE(at_end.failed());
}

}  // namespace
}  // namespace qp
