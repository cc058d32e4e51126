// The SVG and PNG drawings: exact SVG text, the path read back as pixels,
// escaping, and the colours of each output.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pdf/barcode_reader.hpp"
#include "pdf/module_svg.hpp"
#include "pdf/barcodes/barcodes.hpp"

namespace qp::pdf::barcodes {
namespace {

// Splits on '\n' and keeps the piece after the last newline, so a text without newlines gives one
// element. The SVG tests expect five lines: the opening tag, rect, path, the text slot and the
// closing tag.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  lines.push_back(s.substr(start));
  return lines;
}

// Paints the path's "Mx y hN v1 h-N z " segments onto a w x h grid; false if
// a segment does not have that form or leaves the grid.
bool PaintPath(const std::string& d, int w, int h, std::vector<char>& grid) {
  // Every segment is one row tall and n cells wide, so the grid is a plain row-major bitmap.
  grid.assign(static_cast<std::size_t>(w) * h, 0);
  std::size_t pos = 0;
  while (pos < d.size()) {
    int x, y, n, back, used = 0;
    // %n is not counted in the return value, so a full match returns 4. used stays 0 unless the
    // scan reaches the end of the pattern, and the trailing space also eats the separator before
    // the next segment.
    if (std::sscanf(d.c_str() + pos, "M%d %d h%d v1 h-%d z %n", &x, &y, &n, &back, &used) != 4 || used == 0) {
      return false;
    }
    // "h-N" has to undo "hN" exactly so the segment closes as a rectangle. Runs that are empty or
    // leave the grid are rejected.
    if (n != back || n <= 0 || x < 0 || x + n > w || y < 0 || y >= h) return false;
    for (int i = x; i < x + n; ++i) grid[static_cast<std::size_t>(y) * w + i] = 1;
    pos += used;
  }
  return true;
}

// The path is on the third line. rfind at position 0 tests for the prefix, and "?" makes PaintPath
// fail.
std::string PathOf(const std::string& svg) {
  const std::string line = Lines(svg).at(2);
  const std::string open = "  <path d=\"";
  if (line.rfind(open, 0) != 0) return "?";
  return line.substr(open.size(), line.find('"', open.size()) - open.size());
}

// Modules are row-major: row 0 is 1 1 0, a run of width 2 from x 0, and row 1 is 0 1 1, a run of
// width 2 from x 1. The fourth line holds only indentation because there is no text.
TEST(BarcodeSVG, ExactTextOfASmallSymbol) {
  // The first row's run stops inside the row, the second one's reaches the
  // right edge.
  const Symbol sym({1, 1, 0, 0, 1, 1}, 3, 2, true, "x");
  Result<std::string> svg = barcodeToSVG(&sym, Options{});
  ASSERT_TRUE(svg);
  EXPECT_EQ(*svg,
            "<svg viewBox=\"0 0 3 2\" xmlns=\"http://www.w3.org/2000/svg\" shape-rendering=\"crispEdges\">\n"
            "  <rect width=\"3\" height=\"2\" fill=\"white\"/>\n"
            "  <path d=\"M0 0 h2 v1 h-2 z M1 1 h2 v1 h-2 z \" fill=\"black\"/>\n"
            "  \n"
            "</svg>");

  // A symbol with no dark modules gives an empty d. The colour strings are copied into the
  // attributes as given.
  const Symbol blank({0, 0}, 2, 1, false, "x");
  Options o;
  o.Foreground = "#123";
  o.Background = "rgb(1, 2, 3)";
  EXPECT_EQ(*barcodeToSVG(&blank, o),
            "<svg viewBox=\"0 0 2 1\" xmlns=\"http://www.w3.org/2000/svg\" shape-rendering=\"crispEdges\">\n"
            "  <rect width=\"2\" height=\"1\" fill=\"rgb(1, 2, 3)\"/>\n"
            "  <path d=\"\" fill=\"#123\"/>\n"
            "  \n"
            "</svg>");

  Result<std::string> none = barcodeToSVG(nullptr, Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "barcode is nil");
}

// In these cases the band under the symbol is a fifth of the height, truncated, with a minimum of
// 20. The baseline is 0.7 band and the font 0.8 band below the symbol: 256 gives a band of 51, y
// 291 and size 40. x is half the width, so 201 gives 100. UPC-A shows its 13-digit encoded form
// with the check digit.
TEST(BarcodeSVG, TextLineGeometry) {
  struct Case {
    BarcodeType type;
    std::string content;
    int width, height;
    std::string head, rect, text;
  };
  const std::string ns = "\" xmlns=\"http://www.w3.org/2000/svg\" shape-rendering=\"crispEdges\">";
  const std::vector<Case> cases = {
      {kCode128, "12345", 600, 150, "<svg viewBox=\"0 0 600 180" + ns, "  <rect width=\"600\" height=\"180\" fill=\"white\"/>",
       "  <text x=\"300\" y=\"171\" font-family=\"monospace\" font-size=\"24\" text-anchor=\"middle\" "
       "fill=\"black\">12345</text>"},
      {kQR, "12345", 256, 256, "<svg viewBox=\"0 0 256 307" + ns, "  <rect width=\"256\" height=\"307\" fill=\"white\"/>",
       "  <text x=\"128\" y=\"291\" font-family=\"monospace\" font-size=\"40\" text-anchor=\"middle\" "
       "fill=\"black\">12345</text>"},
      // Below 100 pixels the band stays 20 high: y = 60 + 14, size 16.
      {kUPCA, "03600029145", 201, 60, "<svg viewBox=\"0 0 201 80" + ns, "  <rect width=\"201\" height=\"80\" fill=\"white\"/>",
       "  <text x=\"100\" y=\"74\" font-family=\"monospace\" font-size=\"16\" text-anchor=\"middle\" "
       "fill=\"black\">0036000291452</text>"},
  };
  for (const Case& c : cases) {
    Options o = DefaultOptions(c.type);
    o.Width = c.width;
    o.Height = c.height;
    o.ShowText = true;
    Result<std::string> svg = GenerateSVG(c.type, c.content, o);
    ASSERT_TRUE(svg) << svg.error().text();
    const std::vector<std::string> lines = Lines(*svg);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], c.head);
    EXPECT_EQ(lines[1], c.rect);
    EXPECT_EQ(lines[3], c.text);
    EXPECT_EQ(lines[4], "</svg>");
  }
}

// The painted path is compared with IsDark over every pixel, so both missing and extra pixels
// count as errors. The cases cover scaled, non-square, natural-size and tall symbols.
TEST(BarcodeSVG, PathDrawsExactlyTheDarkPixels) {
  struct Case {
    BarcodeType type;
    std::string content;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{
           {kQR, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 256, 256},
           {kQR, "centred both ways", 300, 123},
           {kDataMatrix, "DM", 0, 0},
           {kCode128, "Run to the edge 42", 600, 40},
           // Row numbers grow from one digit to four.
           {kCode128, "tall", 300, 1200},
           {kEAN8, "9638507", 0, 0},
       }) {
    Options o;
    o.Width = c.width;
    o.Height = c.height;
    Result<Symbol> sym = Generate(c.type, c.content, o);
    ASSERT_TRUE(sym);
    Result<std::string> svg = barcodeToSVG(&*sym, o);
    ASSERT_TRUE(svg);
    std::vector<char> grid;
    ASSERT_TRUE(PaintPath(PathOf(*svg), sym->Width(), sym->Height(), grid)) << c.content;
    int wrong = 0;
    for (int y = 0; y < sym->Height(); ++y) {
      for (int x = 0; x < sym->Width(); ++x) wrong += grid[static_cast<std::size_t>(y) * sym->Width() + x] != sym->IsDark(x, y);
    }
    EXPECT_EQ(wrong, 0) << c.content;
    // Runs are maximal: no segment starts where the previous one on the row ended.
    for (int y = 0; y < sym->Height(); ++y) {
      const auto runs = sym->RowRuns(y);
      for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_LT(runs[i - 1].x1, runs[i].x0);
    }
  }
}

TEST(BarcodeModuleSVG, ExactTextOfASmallSymbol) {
  Symbol sym({1, 1, 0, 0, 1, 1}, 3, 2, true, "x");
  Options o;
  o.Width = 10;
  o.Height = 7;
  // The path here is in module units and the scale sits in the transform, unlike the pixel form's
  // one segment per pixel row.
  Result<Symbol> scaled = sym.Scaled(o.Width, o.Height);
  ASSERT_TRUE(scaled);
  // Factor 3, offset (0, 0) by integer division: (10 - 9) / 2 and (7 - 6) / 2.
  EXPECT_EQ(*barcodeToModuleSVG(&*scaled, o),
            "<svg viewBox=\"0 0 10 7\" xmlns=\"http://www.w3.org/2000/svg\" shape-rendering=\"crispEdges\">\n"
            "  <rect width=\"10\" height=\"7\" fill=\"white\"/>\n"
            "  <path transform=\"matrix(3 0 0 3 0 0)\" d=\"M0 0h2v1h-2zM1 1h2v1h-2z\" fill=\"black\"/>\n"
            "  \n"
            "</svg>");
  Result<std::string> none = barcodeToModuleSVG(nullptr, Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "barcode is nil");
}

// The module form paints exactly the pixel form's dark pixels, and every
// other line of the two texts is the same.
TEST(BarcodeModuleSVG, SamePictureAsThePixelForm) {
  struct Case {
    BarcodeType type;
    std::string content;
    int width, height;
    bool text;
  };
  for (const Case& c : std::vector<Case>{
           {kQR, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 256, 256, false},
           {kQR, "centred both ways", 300, 123, true},
           {kDataMatrix, "DM", 0, 0, false},
           {kDataMatrix, "DM scaled", 97, 131, false},
           {kCode128, "Run to the edge 42", 600, 40, true},
           {kCode128, "one pixel tall", 0, 0, false},
           {kEAN8, "9638507", 320, 150, true},
           {kITF, "123456", 451, 77, false},
       }) {
    Options o = DefaultOptions(c.type);
    o.Width = c.width;
    o.Height = c.height;
    o.ShowText = c.text;
    // A quote and an ampersand in the colour check that the module form escapes the attribute the
    // same way as the pixel form.
    o.Foreground = "#f00\"&";
    Result<Symbol> sym = Generate(c.type, c.content, o);
    ASSERT_TRUE(sym) << c.content;
    Result<std::string> modules = barcodeToModuleSVG(&*sym, o);
    Result<std::string> pixels = barcodeToSVG(&*sym, o);
    ASSERT_TRUE(modules && pixels) << c.content;
    const std::vector<std::string> m = Lines(*modules), p = Lines(*pixels);
    ASSERT_EQ(m.size(), 5u) << c.content;
    // Only the path line may differ between the two forms.
    for (std::size_t i : {0, 1, 3, 4}) EXPECT_EQ(m[i], p[i]) << c.content << ", line " << i;
    EXPECT_TRUE(m[2].ends_with("\" fill=\"#f00&#34;&amp;\"/>")) << m[2];

    const testing::Picture painted = testing::PaintModuleSVG(*modules);
    ASSERT_TRUE(painted.ok) << c.content << "\n" << m[2];
    int wrong = 0;
    for (int y = 0; y < painted.height; ++y) {
      for (int x = 0; x < painted.width; ++x) {
        const bool dark = painted.At(x, y)[0] == 0;
        // Rows at or below the symbol's height, where the text band lies, have to stay light.
        wrong += dark != (y < sym->Height() && sym->IsDark(x, y));
      }
    }
    EXPECT_EQ(wrong, 0) << c.content;
  }
}

// What an inline picture costs: its text grows with the symbol, not with
// the size it is drawn at.
TEST(BarcodeModuleSVG, SizeFollowsTheSymbolNotThePicture) {
  // 100 and 6000 pixels give the same symbol drawn at different scales.
  for (BarcodeType type : {kQR, kCode128, kDataMatrix}) {
    Options small = DefaultOptions(type);
    small.Width = small.Height = 100;
    Options large = small;
    large.Width = large.Height = 6000;
    Result<std::string> a = GenerateModuleSVG(type, "A", small);
    Result<std::string> b = GenerateModuleSVG(type, "A", large);
    ASSERT_TRUE(a && b) << type;
    // The numbers of the box, the scale and the offsets get longer; nothing else.
    EXPECT_LE(b->size(), a->size() + 16) << type;
    EXPECT_LT(b->size(), 4096u) << type;
  }
}

// & < > " ' become &amp; &lt; &gt; &#34; &#39; in attributes and in the text. The default Code 128
// picture is 600 by 150, plus a 30-pixel band.
TEST(BarcodeSVG, TextsAreEscaped) {
  Options o = DefaultOptions(kCode128);
  o.ShowText = true;
  o.Foreground = "#f00\"&";
  o.Background = "<x'>";
  Result<std::string> svg = GenerateSVG(kCode128, "A&B<\"C\">'", o);
  ASSERT_TRUE(svg);
  const std::vector<std::string> lines = Lines(*svg);
  EXPECT_EQ(lines[1], "  <rect width=\"600\" height=\"180\" fill=\"&lt;x&#39;&gt;\"/>");
  EXPECT_TRUE(lines[2].ends_with("\" fill=\"#f00&#34;&amp;\"/>")) << lines[2];
  EXPECT_EQ(lines[3],
            "  <text x=\"300\" y=\"171\" font-family=\"monospace\" font-size=\"24\" text-anchor=\"middle\" "
            "fill=\"#f00&#34;&amp;\">A&amp;B&lt;&#34;C&#34;&gt;&#39;</text>");
}

TEST(BarcodeSVG, TextThatXMLCannotCarryIsReplaced) {
  // Code 128 encodes control characters, and QR byte mode any bytes; neither
  // may break the picture.
  struct Case {
    BarcodeType type;
    std::string content;
    std::string shown;
  };
  // Each control byte, other than tab, and each byte of invalid UTF-8 is replaced by one U+FFFD,
  // written as EF BF BD. So "\xFF\xFE" gives two replacements, while the valid pair "\xC3\xA9" is
  // kept.
  for (const Case& c : std::vector<Case>{
           {kCode128, "\x01" "AB\x1f" "C", "\xEF\xBF\xBD" "AB\xEF\xBF\xBD" "C"},
           {kQR, "caf\xC3\xA9 \xFF\xFE ok", "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok"},
           {kQR, "tab\there", "tab\there"},
       }) {
    Options o = DefaultOptions(c.type);
    o.ShowText = true;
    Result<std::string> svg = GenerateSVG(c.type, c.content, o);
    ASSERT_TRUE(svg);
    const std::string line = Lines(*svg).at(3);
    EXPECT_TRUE(line.ends_with("\">" + c.shown + "</text>")) << line;
  }
}

TEST(BarcodeColor, ParseColor) {
  const Color red{255, 0, 0, 255};
  const Color green{0, 255, 0, 255};
  const Color blue{0, 0, 255, 255};
  const Color fallback{1, 2, 3, 4};
  struct Case {
    std::string text;
    Color want;
  };
  // Named colours match regardless of case. Only black and white also have hex spellings, in
  // three- and six-digit form. Any other hex value, an unknown name, an empty string or
  // surrounding spaces give the fallback.
  for (const Case& c : std::vector<Case>{
           {"black", kBlack}, {"#000", kBlack}, {"#000000", kBlack}, {"BLACK", kBlack},
           {"white", kWhite}, {"#fff", kWhite}, {"#FFFFFF", kWhite}, {"White", kWhite},
           {"red", red}, {"Green", green}, {"BLUE", blue},
           {"#ff0000", fallback}, {"navy", fallback}, {"", fallback}, {" black", fallback},
       }) {
    EXPECT_EQ(parseColor(c.text, fallback), c.want) << c.text;
  }
}

// The PNG runs both colours through parseColor, with black and white as fallbacks. The three
// sample points lie in the border, a dark module and a light module of this 256-pixel QR.
TEST(BarcodePNG, ColoursOfTheBarsAndTheBackground) {
  struct Case {
    std::string fg, bg;
    Color want_fg, want_bg;
  };
  for (const Case& c : std::vector<Case>{
           {"#ff0000", "white", kBlack, kWhite},  // hexadecimal red is not one of the known codes
           {"RED", "Blue", {255, 0, 0, 255}, {0, 0, 255, 255}},
           {"green", "no such colour", {0, 255, 0, 255}, kWhite},
       }) {
    Options o = DefaultOptions(kQR);
    o.Foreground = c.fg;
    o.Background = c.bg;
    o.ShowText = true;  // no effect on PNG
    Result<std::string> png = GeneratePNG(kQR, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", o);
    ASSERT_TRUE(png);
    testing::Picture pic = testing::ReadPNG(*png);
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(pic.height, 256);
    auto color = [&](int x, int y) {
      const std::uint8_t* p = pic.At(x, y);
      return Color{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(color(0, 0), c.want_bg) << c.fg << "/" << c.bg;
    EXPECT_EQ(color(3, 3), c.want_fg) << c.fg << "/" << c.bg;
    EXPECT_EQ(color(13, 13), c.want_bg) << c.fg << "/" << c.bg;
  }

  // The SVG writes the colour as given.
  Options o = DefaultOptions(kQR);
  // The SVG keeps the hex string that the PNG above replaced with black.
  o.Foreground = "#ff0000";
  Result<std::string> svg = GenerateSVG(kQR, "red", o);
  ASSERT_TRUE(svg);
  EXPECT_TRUE(Lines(*svg).at(2).ends_with("\" fill=\"#ff0000\"/>"));
}

}  // namespace
}  // namespace qp::pdf::barcodes
