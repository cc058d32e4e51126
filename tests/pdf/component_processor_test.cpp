/*
 * Tests the markup pass that turns qr-code and bar-code elements into inline img elements with
 * base64 SVG data URLs, and that swaps img sources through a lookup table. The Process helper runs
 * ProcessComponentsWith, puts a fixed src="SVG" in place of each picture's data URL and decodes
 * the pictures, so a case can compare the markup and each picture's viewBox separately. The cases
 * cover CSS lengths in pixels, which attributes are kept, nesting, elements left unchanged when
 * they can't be drawn, an optional printable box, a byte budget per call, and output as a document
 * or as a fragment. The drawn pictures are painted and decoded again, and hostile markup must fail
 * cleanly. MayNeedComponentProcessing, the quick pre-check, must never miss an element the rewrite
 * would touch.
 */
#include "pdf/component_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "barcode_reader.hpp"
#include "module_svg.hpp"
#include "base/base64.hpp"

namespace qp::pdf {
namespace {

// Start of a drawn code's src attribute. Both Process and the budget test search for it.
constexpr std::string_view kSVGPrefix = "src=\"data:image/svg+xml;base64,";

struct Processed {
  // The markup with each SVG source replaced by src="SVG".
  std::string text;               // every SVG source replaced by src="SVG"
  // The decoded pictures, in the order they appear.
  std::vector<std::string> svgs;  // the decoded pictures, in order
};

// A failed call is reported through EXPECT and gives an empty Processed, so the caller's
// comparison then fails with a readable diff.
Processed Process(std::string_view markup, const ImageReplacements* table = nullptr) {
  Result<std::string> out = ProcessComponentsWith(markup, table);
  EXPECT_TRUE(out.has_value()) << markup << ": " << out.error().text();
  Processed p;
  if (!out) return p;
  std::size_t pos = 0;
  // Each pass copies the text before the next data URL, writes the placeholder, decodes the base64
  // up to the closing quote, and resumes after that quote.
  for (std::size_t at; (at = out->find(kSVGPrefix, pos)) != std::string::npos;) {
    const std::size_t start = at + kSVGPrefix.size();
    // Base64 has no quote character, so the next '"' closes the attribute.
    const std::size_t end = out->find('"', start);
    p.text.append(*out, pos, at - pos);
    p.text += "src=\"SVG\"";
    Result<std::string> svg = Base64Decode(std::string_view(*out).substr(start, end - start));
    EXPECT_TRUE(svg.has_value());
    // A payload that doesn't decode still adds an entry, so svgs stays in step with the
    // placeholders.
    p.svgs.push_back(svg ? *svg : "");
    pos = end + 1;
  }
  // The text after the last picture, or all of it when there is none.
  p.text.append(*out, pos);
  return p;
}

// "W H" of the picture's viewBox.
std::string ViewBox(const std::string& svg) {
  const std::size_t at = svg.find("viewBox=\"0 0 ");
  if (at == std::string::npos) return "";
  // 13 is the length of `viewBox="0 0 `, so the result is e.g. "256 256".
  const std::size_t start = at + 13;
  return svg.substr(start, svg.find('"', start) - start);
}

// The second argument, 7, is the fallback for empty or unreadable input. CSS units are 96 pixels
// per inch, and results are truncated: 2cm is 75.59 pixels and gives 75. Units ignore case and the
// input is trimmed. Percent and em keep the number as it is. Signs, exponents, extra dots and a
// space before the unit fall back. A value too large for int clamps to INT_MAX, yet 400 nines give
// the fallback.
TEST(ParseCSSToPixels, UnitsRoundingAndFailures) {
  const std::pair<std::string, int> cases[] = {
      {"", 7},       {"3cm", 113},      {"2cm", 75},     {"6cm", 226},   {"4cm", 151},
      {"1cm", 37},   {"50%", 50},       {"10mm", 37},    {"1in", 96},    {"12pt", 15},
      {"2pc", 32},   {"100px", 100},    {"100", 100},    {"1.5em", 1},   {" 3CM\t", 113},
      {"1.", 1},     {".5in", 48},      {"0", 0},        {"0.9", 0},
      // Not lengths of this form.
      {".", 7},      {"1.2.3", 7},      {"-1cm", 7},     {"3 cm", 7},    {"abc", 7},
      {"1e3", 7},    {"cm", 7},         {"3c-m", 7},     {"+3", 7},
      // Beyond int: the largest int, which no picture can have.
      {"99999999999", INT_MAX},         {"30000000in", INT_MAX},
      {std::string(400, '9'), 7},       {"0." + std::string(400, '0') + "1cm", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseCSSToPixels(in, 7), want) << '"' << in << '"';
}

struct Case {
  const char* name;
  std::string in;
  std::string out;                     // with src="SVG" for each picture
  std::vector<std::string> view_boxes;  // of the pictures, in order
};

// Compares the placeholder text and the list of viewBoxes, both in order.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Processed p = Process(c.in);
    EXPECT_EQ(p.text, c.out) << c.name;
    std::vector<std::string> boxes;
    for (const std::string& svg : p.svgs) boxes.push_back(ViewBox(svg));
    EXPECT_EQ(boxes, c.view_boxes) << c.name;
  }
}

// Shared start of every replaced qr-code. The style continues with the width and the height.
const std::string kQRImg = "<img src=\"SVG\" style=\"display:inline-block;";

// A QR picture is 256 pixels unless a size is given. A width alone also sets the height: 4cm is
// 151 pixels each way. The style copies the CSS text, while the picture takes its pixel count. An
// unreadable width is copied as text but the picture falls back to 256. Only class and style
// survive, with style placed after the sizes. Only lowercase "true" adds the text line (256 x
// 307). For a repeated attribute the first one wins, and element names ignore case.
TEST(ProcessComponents, QRCode) {
  Check({
      {"defaults", "<qr-code>hello</qr-code>", kQRImg + "width:3cm;height:3cm;\"/>", {"256 256"}},
      {"width makes it square", "<qr-code width=\"4cm\">hello</qr-code>", kQRImg + "width:4cm;height:4cm;\"/>",
       {"151 151"}},
      {"percent width", "<qr-code width=\"50%\">hello</qr-code>", kQRImg + "width:50%;height:3cm;\"/>", {"50 50"}},
      {"both sizes", "<qr-code width=\"200\" height=\"100px\">hi</qr-code>", kQRImg + "width:200;height:100px;\"/>",
       {"200 100"}},
      {"height only", "<qr-code height=\"2cm\">hi</qr-code>", kQRImg + "width:3cm;height:2cm;\"/>", {"256 75"}},
      {"unreadable width", "<qr-code width=\"wide\">hi</qr-code>", kQRImg + "width:wide;height:wide;\"/>",
       {"256 256"}},
      {"class and style kept, other attributes dropped",
       "<qr-code width=\"3cm\" class=\"c1 c2\" style=\"margin:1px\" id=\"q\" title=\"t\" lang=\"en\">hi</qr-code>",
       kQRImg + "width:3cm;height:3cm;margin:1px\" class=\"c1 c2\"/>", {"113 113"}},
      {"text line", "<qr-code show-text=\"true\">hi</qr-code>", kQRImg + "width:3cm;height:3cm;\"/>", {"256 307"}},
      {"text line asked in capitals", "<qr-code show-text=\"TRUE\">hi</qr-code>",
       kQRImg + "width:3cm;height:3cm;\"/>", {"256 256"}},
      {"first attribute of a name wins", "<qr-code width=\"100\" width=\"200\">hi</qr-code>",
       kQRImg + "width:100;height:100;\"/>", {"100 100"}},
      {"upper-case element name", "<QR-CODE>hi</QR-CODE>", kQRImg + "width:3cm;height:3cm;\"/>", {"256 256"}},
      {"after an ignored empty end tag", "</><qr-code>hi</qr-code>", kQRImg + "width:3cm;height:3cm;\"/>",
       {"256 256"}},
  });
}

// A bar-code element's style is always 6cm x 2cm unless sizes are given, while its picture takes
// the default size of the type. Linear types show text by default, which adds 30 pixels (600 x
// 180). A QR picture stays square and has no text unless asked for. Type names ignore case, but
// "FALSE" doesn't, so the type's default applies. An empty class attribute is dropped.
TEST(ProcessComponents, Barcode) {
  const std::string img = "<img src=\"SVG\" style=\"display:inline-block;width:6cm;height:2cm;";
  Check({
      {"code128 by default", "<bar-code>ABC-123</bar-code>", img + "\"/>", {"600 180"}},
      {"type in capitals, ean13 size", "<bar-code type=\"EAN13\">590123412345</bar-code>", img + "\"/>",
       {"450 180"}},
      {"ean8", "<bar-code type=\"ean8\">5512345</bar-code>", img + "\"/>", {"320 180"}},
      {"qr drawn square, shown in the bar box", "<bar-code type=\"qr\">hi</bar-code>", img + "\"/>", {"256 256"}},
      {"datamatrix without text", "<bar-code type=\"datamatrix\">hi</bar-code>", img + "\"/>", {"256 256"}},
      {"show-text false", "<bar-code show-text=\"false\">ABC</bar-code>", img + "\"/>", {"600 150"}},
      {"show-text true on qr", "<bar-code type=\"qr\" show-text=\"true\">hi</bar-code>", img + "\"/>",
       {"256 307"}},
      {"show-text in capitals follows the type", "<bar-code show-text=\"FALSE\">ABC</bar-code>", img + "\"/>",
       {"600 180"}},
      {"sizes", "<bar-code type=\"code39\" width=\"300\" height=\"1cm\">ABC</bar-code>",
       "<img src=\"SVG\" style=\"display:inline-block;width:300;height:1cm;\"/>", {"300 57"}},
      {"class and style", "<bar-code class=\"x y\" style=\"margin:0 auto\" id=\"b\">ABC</bar-code>",
       img + "margin:0 auto\" class=\"x y\"/>", {"600 180"}},
      {"empty class dropped", "<bar-code class=\"\">ABC</bar-code>", img + "\"/>", {"600 180"}},
  });
}

// Only the element's own text nodes form the content, and child elements are dropped. An outer
// code with non-blank text of its own is drawn whole. An outer code with only blank text stays,
// but its inner code is drawn. An outer code with no text of its own at all stays unchanged.
TEST(ProcessComponents, ChildrenAndNesting) {
  const std::string bar = "<img src=\"SVG\" style=\"display:inline-block;width:6cm;height:2cm;\"/>";
  Check({
      {"children dropped, own text only", "<qr-code> data <b>bold</b> more </qr-code>",
       kQRImg + "width:3cm;height:3cm;\"/>", {"256 256"}},
      {"outer code replaced with its inner one", "<qr-code>a<bar-code>123</bar-code></qr-code>",
       kQRImg + "width:3cm;height:3cm;\"/>", {"256 256"}},
      {"outer code without text keeps its replaced child", "<qr-code> <bar-code>123</bar-code></qr-code>",
       "<qr-code> " + bar + "</qr-code>", {"600 180"}},
      {"only a span inside", "<qr-code><span>text</span></qr-code>", "<qr-code><span>text</span></qr-code>", {}},
      {"inside other markup", "<div><p>x<bar-code>1</bar-code>y</p></div>", "<div><p>x" + bar + "y</p></div>",
       {"600 180"}},
  });
}

// When a code can't be drawn, the element stays, attributes included: empty or blank text (the
// no-break space is written back as &nbsp;), an unknown type, content the generator refuses, a
// size below the symbol's minimum (1cm is 37 pixels), a side over 10000, 9000 x 9000 above
// 40,000,000 pixels, and a length beyond int.
TEST(ProcessComponents, UndrawableCodesStayUnchanged) {
  const std::string long_text(200, 'a');
  Check({
      {"no text", "<bar-code type=\"ean13\"></bar-code>", "<bar-code type=\"ean13\"></bar-code>", {}},
      {"blank text", "<qr-code>\xC2\xA0 \n</qr-code>", "<qr-code>&nbsp; \n</qr-code>", {}},
      {"unknown type", "<bar-code type=\"nope\" id=\"k\">1</bar-code>", "<bar-code type=\"nope\" id=\"k\">1</bar-code>",
       {}},
      {"content refused", "<bar-code type=\"ean13\">12345</bar-code>", "<bar-code type=\"ean13\">12345</bar-code>",
       {}},
      {"smaller than the symbol", "<qr-code width=\"1cm\">" + long_text + "</qr-code>",
       "<qr-code width=\"1cm\">" + long_text + "</qr-code>", {}},
      {"larger than the renderer allows", "<qr-code width=\"20000\">x</qr-code>",
       "<qr-code width=\"20000\">x</qr-code>", {}},
      {"too many pixels in all", "<bar-code width=\"9000\" height=\"9000\">x</bar-code>",
       "<bar-code width=\"9000\" height=\"9000\">x</bar-code>", {}},
      {"beyond int", "<qr-code width=\"99999999999999cm\">x</qr-code>",
       "<qr-code width=\"99999999999999cm\">x</qr-code>", {}},
  });
}

// A code that asks for more than the printable area cannot be printed whole:
// it stays as it was. Sizes a code does not ask for are the built-in ones.
TEST(ProcessComponents, CodesLargerThanTheBoxStayUnchanged) {
  // The box passed as the third argument limits sizes the markup asks for. Sizes taken from
  // defaults aren't checked, which is why a 600-wide bar code still fits a 280-wide box. A 0 x 0
  // box refuses any size asked for, while passing no box means no limit.
  struct Case {
    PictureBox box;
    std::string markup;
    bool drawn;
  } cases[] = {
      {{700, 900}, "<qr-code width=\"700px\">A</qr-code>", true},
      {{700, 900}, "<qr-code width=\"701px\">A</qr-code>", false},
      {{700, 900}, "<qr-code width=\"6000px\">A</qr-code>", false},
      {{700, 900}, "<qr-code width=\"8in\">A</qr-code>", false},
      {{700, 900}, "<qr-code height=\"901\">A</qr-code>", false},
      {{700, 900}, "<qr-code width=\"600\" height=\"900\">A</qr-code>", true},
      // Square without a height: as high as wide, too high for a landscape page.
      {{1000, 600}, "<qr-code width=\"800\">A</qr-code>", false},
      {{1000, 600}, "<qr-code width=\"800\" height=\"600\">A</qr-code>", true},
      {{1000, 600}, "<qr-code width=\"50%\">A</qr-code>", true},
      // The built-in 600 x 150 of a bar code, on a page narrower than that.
      {{280, 400}, "<bar-code>A</bar-code>", true},
      {{280, 400}, "<bar-code width=\"281\">A</bar-code>", false},
      {{280, 400}, "<bar-code height=\"401\">A</bar-code>", false},
      {{280, 400}, "<bar-code type=\"qr\" width=\"280\" height=\"400\">A</bar-code>", true},
      {{0, 0}, "<qr-code width=\"1px\">A</qr-code>", false},
  };
  for (const Case& c : cases) {
    const std::string what = c.markup + " in " + std::to_string(c.box.Width) + "x" + std::to_string(c.box.Height);
    Result<std::string> out = ProcessComponentsWith(c.markup, nullptr, c.box);
    ASSERT_TRUE(out) << what;
    if (c.drawn) {
      // rfind(..., 0) == 0 means the output starts with the drawn img.
      EXPECT_EQ(out->rfind("<img src=\"data:image/svg+xml;base64,", 0), 0u) << what;
    } else {
      EXPECT_EQ(*out, c.markup) << what;
    }
  }
  // Codes within the box around one that is not are drawn all the same.
  const Processed p = Process("<qr-code>a</qr-code><qr-code width=\"6000\">b</qr-code><bar-code>c</bar-code>");
  EXPECT_EQ(p.svgs.size(), 3u) << "no box, no limit";
  Result<std::string> out = ProcessComponentsWith(
      "<qr-code>a</qr-code><qr-code width=\"6000\">b</qr-code><bar-code>c</bar-code>", nullptr, {700, 900});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("src=\"data:image/svg+xml;base64,"), std::string::npos);
  // The unchanged element keeps its place, with the bar code's picture right after it.
  EXPECT_NE(out->find("<qr-code width=\"6000\">b</qr-code><img src=\"data:"), std::string::npos) << *out;
}

// The pictures of one call stop at a budget: once it is spent, further codes
// stay as they were.
TEST(ProcessComponents, PicturesOfOneCallStopAtTheBudget) {
  // The largest QR symbol (177 x 177 modules), about 150 KB as a data URL.
  const std::string code = "<qr-code width=\"180\">" + std::string(2300, 'x') + "</qr-code>";
  // 300 copies, far more than the budget allows.
  std::string markup;
  for (int i = 0; i < 300; ++i) markup += code;
  Result<std::string> out = ProcessComponentsWith(markup, nullptr);
  ASSERT_TRUE(out);
  std::size_t drawn = 0, picture_bytes = 0, largest = 0;
  for (std::size_t at = 0; (at = out->find(kSVGPrefix, at)) != std::string::npos; ++drawn) {
    const std::size_t end = out->find('"', at + kSVGPrefix.size());
    const std::size_t bytes = end - at - 5;  // the URL, without src="
    picture_bytes += bytes;
    largest = std::max(largest, bytes);
    at = end;
  }
  // The total reaches kMaxPictureBytes but exceeds it by less than one picture: the picture that
  // crosses the budget is kept, and none after it.
  EXPECT_GE(drawn, 100u);
  EXPECT_LT(drawn, 300u);
  EXPECT_GE(picture_bytes, kMaxPictureBytes);
  EXPECT_LT(picture_bytes, kMaxPictureBytes + largest);
  // The rest stay code elements, in order, after the pictures.
  EXPECT_TRUE(out->ends_with(code)) << out->substr(out->size() - 100);
  EXPECT_GT(out->find("<qr-code"), out->rfind("<img"));
}

// Sources are trimmed and entity-decoded before the lookup ("a&amp;b" matches "a&b"), and the
// lookup is case-sensitive (LOGO.png is left alone). Tag names are written in lowercase, and img
// is closed with "/>".
TEST(ProcessComponents, ImageSources) {
  const ImageReplacements table = {{"https://example.org/logo.png", "data:image/png;base64,AAAA"},
                                   {"a&b", "data:image/gif;base64,R0lG"}};
  const std::pair<std::string, std::string> cases[] = {
      {"<img src=\" https://example.org/logo.png\n\" alt=\"l\">",
       "<img src=\"data:image/png;base64,AAAA\" alt=\"l\"/>"},
      {"<img src=\"https://example.org/LOGO.png\">", "<img src=\"https://example.org/LOGO.png\"/>"},
      {"<img src=\"a&amp;b\"><img alt=\"x\">", "<img src=\"data:image/gif;base64,R0lG\"/><img alt=\"x\"/>"},
      {"<p><IMG SRC=\"https://example.org/logo.png\"></p>", "<p><img src=\"data:image/png;base64,AAAA\"/></p>"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Process(in, &table).text, want) << in;
    // Without a table only the markup is normalised.
    EXPECT_EQ(Process(in).text.find("data:"), std::string::npos) << in;
  }
  // A code's picture is not looked up again.
  const ImageReplacements svg_table = {{"x", "y"}};
  // The table's key "x" is the code's content, yet the drawn data URL is still found once,
  // unchanged.
  EXPECT_EQ(Process("<qr-code>x</qr-code>", &svg_table).svgs.size(), 1u);
}

// Input containing "<html" in any case, even inside a style comment, is written as a full document
// with head and body added. Other input stays a fragment with its own top-level nodes. Standard
// HTML parsing strips the tags of a row outside a table. Attributes are rewritten with double
// quotes, style text is not escaped, and SVG names keep their case.
TEST(ProcessComponents, DocumentsAndFragments) {
  Check({
      {"document", "<!DOCTYPE html><HTML><body><qr-code>x</qr-code></body></HTML>",
       "<!DOCTYPE html><html><head></head><body>" + kQRImg + "width:3cm;height:3cm;\"/></body></html>",
       {"256 256"}},
      {"\"<html\" in a style rule makes a document", "<style>/* <HTML> */</style><p>x</p>",
       "<html><head><style>/* <HTML> */</style></head><body><p>x</p></body></html>", {}},
      {"fragment keeps its top-level nodes", "<!--c--><p>a</p>text<bar-code>1</bar-code>",
       "<!--c--><p>a</p>text<img src=\"SVG\" style=\"display:inline-block;width:6cm;height:2cm;\"/>", {"600 180"}},
      {"a lone row loses its tags", "<tr><td>cell</td></tr>", "cell", {}},
      {"escaping round trip", "<p title='a\"b&amp;'>x &lt; y &amp; z</p><br><style>p > a {}</style>",
       "<p title=\"a&quot;b&amp;\">x &lt; y &amp; z</p><br/><style>p > a {}</style>", {}},
      {"svg keeps its case", "<svg viewBox=\"0 0 1 1\"><clipPath id=\"c\"/></svg>",
       "<svg viewBox=\"0 0 1 1\"><clipPath id=\"c\"></clipPath></svg>", {}},
  });
}

// Each drawn SVG is painted to pixels and decoded. Entities in the element text are decoded and
// the text trimmed before encoding. EAN-13 gains its check digit. Linear codes carry that same
// normalised content in a text element.
TEST(ProcessComponents, DrawnCodesDecode) {
  struct DecodeCase {
    std::string markup;
    ZXing::BarcodeFormat format;
    std::string content;
    std::string svg_text;  // the text line, when there is one
  };
  const DecodeCase cases[] = {
      {"<qr-code width=\"5cm\">https://example.org/a?b=1&amp;c=2 &lt;x&gt;</qr-code>", ZXing::BarcodeFormat::QRCode,
       "https://example.org/a?b=1&c=2 <x>", ""},
      {"<bar-code>\n  QP-2024/0815 \n</bar-code>", ZXing::BarcodeFormat::Code128, "QP-2024/0815",
       ">QP-2024/0815</text>"},
      {"<bar-code type=\"EAN13\">590123412345</bar-code>", ZXing::BarcodeFormat::EAN13, "5901234123457",
       ">5901234123457</text>"},
      {"<bar-code type=\"DataMatrix\" width=\"120\" height=\"120\">Lot 42 &amp; more</bar-code>",
       ZXing::BarcodeFormat::DataMatrix, "Lot 42 & more", ""},
  };
  for (const DecodeCase& c : cases) {
    const Processed p = Process(c.markup);
    ASSERT_EQ(p.svgs.size(), 1u) << c.markup;
    const testing::Picture pic = testing::PaintModuleSVG(p.svgs[0]);
    ASSERT_TRUE(pic.ok) << c.markup;
    const ZXing::Result r = testing::Decode(pic, c.format, /*pure=*/false);
    EXPECT_TRUE(r.isValid()) << c.markup;
    EXPECT_EQ(r.text(), c.content) << c.markup;
    if (!c.svg_text.empty()) EXPECT_NE(p.svgs[0].find(c.svg_text), std::string::npos) << c.markup;
  }
}

// Colour attribute values reach the SVG fill attributes verbatim.
TEST(ProcessComponents, ColoursReachThePicture) {
  const Processed p = Process("<qr-code foreground=\"#c00\" background=\"rgb(1, 2, 3)\">x</qr-code>");
  ASSERT_EQ(p.svgs.size(), 1u);
  EXPECT_NE(p.svgs[0].find("fill=\"rgb(1, 2, 3)\"/>"), std::string::npos);
  EXPECT_NE(p.svgs[0].find("fill=\"#c00\"/>"), std::string::npos);
}

TEST(ProcessComponents, HostileMarkup) {
  // Deep nesting is written without recursion.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  deep += "<bar-code>1</bar-code>";
  const Processed p = Process(deep);
  EXPECT_EQ(p.svgs.size(), 1u);
  // Output grows by one 7-character "</span>" per span, and the 22-character
  // "<bar-code>1</bar-code>" becomes the img.
  EXPECT_EQ(p.text.size(), deep.size() - 22 + 100000 * 7 +
                               std::string("<img src=\"SVG\" style=\"display:inline-block;width:6cm;height:2cm;\"/>").size());

  // A parse that would need unbounded memory is an error, not a crash.
  std::string clones = "<p><b title=\"" + std::string(1 << 20, 'x') + "\">x</p>";
  for (int i = 0; i < 1000; ++i) clones += "<p>x";
  Result<std::string> out = ProcessComponentsWith(clones, nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "html parsing exceeded its memory limit");
}


// The quick test that lets most documents skip the tree rewrite must never
// miss a code element or, with stored images, an image.
TEST(MayNeedComponentProcessing, FindsEveryCodeElementAndImage) {
  // The table only switches on the img check, since any img could then need a new source.
  const ImageReplacements images{{"logo.png", "data:image/png;base64,AAAA"}};
  struct Case {
    std::string markup;
    const ImageReplacements* replacements;
    bool want;
  } cases[] = {
      {"<p>plain text - with dashes -- and -code</p>", nullptr, false},
      {"<qr-code>x</qr-code>", nullptr, true},
      {"<BAR-CODE>1</BAR-CODE>", nullptr, true},
      {"<Qr-CoDe/>", nullptr, true},
      {"-code at the start, then <bar-code", nullptr, true},
      {"ends with qr-cod", nullptr, false},
      {"ends with bar-", nullptr, false},
      {"<img src=logo.png>", nullptr, false},
      {"<IMG src=logo.png>", &images, true},
      {"<p>no image</p>", &images, false},
  };
  // Names match in any case, and a match found after an earlier partial one still counts. A bare
  // "-code", or a name cut off at the end, doesn't count. An img counts only when a table is
  // given.
  for (const auto& c : cases) {
    EXPECT_EQ(MayNeedComponentProcessing(c.markup, c.replacements), c.want) << c.markup;
  }
}

}  // namespace
}  // namespace qp::pdf
