// Barcode generation: every symbology read back by an independent decoder,
// the content checks and their messages, scaling and the size bound.

#include "pdf/barcodes/barcodes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pdf/barcode_reader.hpp"

namespace qp::pdf::barcodes {
namespace {

using ZXing::BarcodeFormat;

// One round trip through the generator and the decoder: the type and content go in, and the
// decoder is limited to `format`. The format can differ from the type asked for, because the digit
// count picks the EAN symbol: kEAN8 with 12 digits comes back as EAN-13.
struct DecodeCase {
  BarcodeType type;
  std::string content;
  std::string want;  // decoded text (raw bytes for Data Matrix)
  BarcodeFormat format;
};

// A static local, built on the first call and shared by both decode tests. Short EAN and UPC
// inputs expect the check digit to be added, e.g. "590123412345" decodes as "5901234123457".
const std::vector<DecodeCase>& DecodeCases() {
  static const std::vector<DecodeCase> cases = {
      {kQR, "HELLO WORLD 12345", "HELLO WORLD 12345", BarcodeFormat::QRCode},
      {kQR, "0123456789", "0123456789", BarcodeFormat::QRCode},
      {kQR, "https://example.org/größe?a=1&b=ß", "https://example.org/größe?a=1&b=ß", BarcodeFormat::QRCode},
      {kDataMatrix, "Data Matrix 1234567890", "Data Matrix 1234567890", BarcodeFormat::DataMatrix},
      // Bytes above 127 go through the upper shift; the decoder gives them
      // back as the same bytes.
      {kDataMatrix, "Größe 42", "Größe 42", BarcodeFormat::DataMatrix},
      {kCode128, "Hello, Code 128!", "Hello, Code 128!", BarcodeFormat::Code128},
      {kCode39, "CODE 39-$/+%.", "CODE 39-$/+%.", BarcodeFormat::Code39},
      {kEAN13, "590123412345", "5901234123457", BarcodeFormat::EAN13},
      {kEAN13, "4006381333931", "4006381333931", BarcodeFormat::EAN13},
      {kEAN8, "9638507", "96385074", BarcodeFormat::EAN8},
      {kEAN8, "590123412345", "5901234123457", BarcodeFormat::EAN13},
      {kEAN13, "9638507", "96385074", BarcodeFormat::EAN8},
      // UPC-A is the EAN-13 symbol with a leading 0; read as EAN-13 only, or
      // the decoder would report the UPC-A number without it.
      {kUPCA, "03600029145", "0036000291452", BarcodeFormat::EAN13},
      {kUPCA, "036000291452", "0036000291452", BarcodeFormat::EAN13},
      {kITF, "12345678901234", "12345678901234", BarcodeFormat::ITF},
  };
  return cases;
}

// Takes the raw bytes, not text(), so the bytes above 127 from the Data Matrix upper shift compare
// byte for byte with `want`.
std::string Bytes(const ZXing::Result& r) { return std::string(r.bytes().begin(), r.bytes().end()); }

// The content is padded with spaces and a newline to show that the generator trims it. The PNG
// must have exactly the default size of the type, and it is decoded in non-pure mode, so the
// reader has to find the symbol inside the picture.
TEST(BarcodeDecode, DefaultSizePNGReadsBack) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(std::string(c.type) + " " + c.content);
    const Options o = DefaultOptions(c.type);
    Result<std::string> png = GeneratePNG(c.type, "  " + c.content + "\n", o);
    ASSERT_TRUE(png) << png.error().text();
    testing::Picture pic = testing::ReadPNG(*png);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, o.Width);
    EXPECT_EQ(pic.height, o.Height);
    ZXing::Result r = testing::Decode(pic, c.format, /*pure=*/false);
    ASSERT_TRUE(r.isValid()) << ToString(r.error());
    EXPECT_EQ(r.format(), c.format);
    EXPECT_EQ(Bytes(r), c.want);

    // Generate on the unpadded content must report as Content() the same normalised text the
    // decoder read, including any added check digit.
    Result<Symbol> sym = Generate(c.type, c.content, o);
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->Content(), c.want);
  }
}

// A width of 0 turns scaling off, so the picture is the bare symbol: factor 1, one pixel per
// module, and a linear symbol is a single row high.
TEST(BarcodeDecode, UnscaledPNGIsOnePixelPerModule) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(std::string(c.type) + " " + c.content);
    Options o = DefaultOptions(c.type);
    o.Width = 0;
    Result<Symbol> sym = Generate(c.type, c.content, o);
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->Factor(), 1);
    EXPECT_EQ(sym->Width(), sym->ModuleWidth());
    EXPECT_EQ(sym->Height(), sym->TwoDimensional() ? sym->ModuleHeight() : 1);

    Result<std::string> png = GeneratePNG(c.type, c.content, o);
    ASSERT_TRUE(png);
    testing::Picture pic = testing::ReadPNG(*png);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, sym->Width());
    EXPECT_EQ(pic.height, sym->Height());
    // The bare picture has no quiet zone, and a linear one is one pixel high, so the decoder
    // helper is given a margin, a minimum height and a zoom to work with.
    ZXing::Result r = testing::Decode(pic, c.format, /*pure=*/true, /*margin=*/10, /*min_height=*/10, /*zoom=*/3);
    ASSERT_TRUE(r.isValid()) << ToString(r.error());
    EXPECT_EQ(Bytes(r), c.want);
  }
}

// The digit count, not the type asked for, picks the symbol: 8 digits (or 7 plus a check digit)
// give EAN-8 at 67 modules, and 13 digits (or 12, or 11 for UPC-A with its leading 0) give EAN-13
// at 95 modules.
TEST(BarcodeDecode, EANLengthDecidesTheSymbol) {
  struct Case {
    BarcodeType type;
    std::string content;
    int modules;
  };
  for (const Case& c : std::vector<Case>{
           {kEAN8, "96385074", 67},
           {kEAN8, "5901234123457", 95},
           {kEAN13, "9638507", 67},
           {kUPCA, "03600029145", 95},
       }) {
    // Default-constructed Options don't scale, so Width() counts modules here.
    Result<Symbol> sym = Generate(c.type, c.content, {});
    ASSERT_TRUE(sym) << c.content;
    EXPECT_EQ(sym->Width(), c.modules) << c.content;
  }
}

// Trimming removes Unicode space at both ends (no-break, em and ideographic space) as well as
// ASCII space, but never inside the content. A byte that is not valid UTF-8 is not space and
// stays. UPC-A content also gains its leading 0 and its check digit.
TEST(BarcodeGenerate, ContentIsTrimmedOfUnicodeSpace) {
  struct Case {
    BarcodeType type;
    std::string content, want;
  };
  for (const Case& c : std::vector<Case>{
           {kUPCA, "\xC2\xA0 03600029145\xE2\x80\x83\t", "0036000291452"},  // no-break space, em space
           {kCode128, "\xE3\x80\x80" "AB C\r\n", "AB C"},                    // ideographic space
           {kQR, "x\xC2\xA0y", "x\xC2\xA0y"},                              // inside stays
           {kQR, "\xFF ", "\xFF"},                                         // a stray byte is not space
       }) {
    Result<Symbol> sym = Generate(c.type, c.content, {});
    ASSERT_TRUE(sym) << c.content << ": " << sym.error().text();
    EXPECT_EQ(sym->Content(), c.want);
  }
}

// Each refusal must give this exact text. Type names match by case, so "QR" is unknown. Lengths
// are counted after trimming: " 1234567890123 " counts 13, and "   " counts 0 runes.
TEST(BarcodeGenerate, RefusedContentAndTypes) {
  struct Case {
    BarcodeType type;
    std::string content;
    std::string message;
  };
  // One digit more than the 5596 that AcceptedNearTheEdges shows will fit.
  const std::string long_qr(5597, '7');
  const std::string long_dm(1600, 'x');
  const std::vector<Case> cases = {
      {"pdf417", "x", "unsupported barcode type: pdf417"},
      {"QR", "x", "unsupported barcode type: QR"},
      {kUPCA, "1234567890", "upca needs 11 or 12 digits, got 10"},
      {kUPCA, " 1234567890123 ", "upca needs 11 or 12 digits, got 13"},
      {kUPCA, "0360002914A", "invalid ean code data"},
      {kEAN13, "4006381333932", "checksum missmatch"},
      {kEAN8, "96385075", "checksum missmatch"},
      {kEAN13, "12345", "invalid ean code data"},
      {kEAN13, "40063813339X1", "invalid ean code data"},
      {kEAN8, "", "invalid ean code data"},
      {kCode128, std::string(81, 'A'), "content length should be between 1 and 80 runes but got 81"},
      {kCode128, "   ", "content length should be between 1 and 80 runes but got 0"},
      {kCode128, "Größe", "\"Größe\" could not be encoded"},
      {kCode39, "code39", "invalid data! try full ascii mode"},
      {kCode39, "A*B", "invalid data! try full ascii mode"},
      {kITF, "  ", "content is empty"},
      {kITF, "12345", "can only encode even number of digits in interleaved mode"},
      {kITF, "12345A", "can not encode \"12345A\""},
      {kQR, long_qr, "No encoding found to encode \"" + long_qr + "\""},
      {kDataMatrix, long_dm, "to much data to encode"},
      {kDataMatrix, std::string(3200, '1'), "to much data to encode"},
      {kDataMatrix, " ", "content is empty"},
      // zint's own limits and texts come through unchanged.
      {kCode39, std::string(86, 'A'), "Error 323: Input too long (85 character maximum)"},
      {kITF, std::string(92, '1'), "Error 309: Input too long (90 character maximum)"},
  };
  // Default sizes are passed, yet every expected message is about the content, so the content
  // checks come before any check on the picture size.
  for (const Case& c : cases) {
    Result<Symbol> sym = Generate(c.type, c.content, DefaultOptions(c.type));
    ASSERT_FALSE(sym) << c.type << " " << c.content;
    EXPECT_EQ(sym.error().text(), c.message) << c.type << " " << c.content;
  }
}

// Inputs at the limits that must still be drawn. Empty QR content is allowed, unlike the linear
// types, and 80 characters is the Code 128 maximum, even for DEL.
TEST(BarcodeGenerate, AcceptedNearTheEdges) {
  struct Case {
    BarcodeType type;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {kCode39, "CODE39"},
           {kITF, "123456"},
           {kCode128, std::string(80, 'A')},
           {kCode128, std::string(40, '\x7f')},
           {kQR, ""},
           {kQR, std::string(5596, '7')},  // version 40-M
           {kDataMatrix, std::string(1558, 'x')},
       }) {
    Result<Symbol> sym = Generate(c.type, c.content, {});
    // Only the first 80 characters of the error are printed, because some messages repeat the
    // whole content.
    EXPECT_TRUE(sym) << c.type << " " << c.content.size() << ": " << (sym ? "" : sym.error().text().substr(0, 80));
  }
}

TEST(BarcodeGenerate, QRModeFollowsTheContent) {
  // At level M a version 1 symbol (21 modules) holds 34 digits, 20
  // alphanumeric characters or 14 bytes, so the size shows the mode.
  struct Case {
    std::string content;
    int modules;
  };
  // Each pair sits on the version 1 limit for one mode: 34/35 digits, 20/21 alphanumeric
  // characters ("HELLO WORLD 12345678" is 20), and 14/15 lowercase bytes.
  for (const Case& c : std::vector<Case>{
           {std::string(34, '9'), 21},
           {std::string(35, '9'), 25},
           {"HELLO WORLD 12345678", 21},
           {"HELLO WORLD 123456789", 25},
           {"hello world 12", 21},
           {"hello world 123", 25},
       }) {
    Result<Symbol> sym = Generate(kQR, c.content, {});
    ASSERT_TRUE(sym) << c.content;
    EXPECT_EQ(sym->ModuleWidth(), c.modules) << c.content;
  }
}

// Data Matrix must be square, with a solid L along the left column and the bottom row, and an
// alternating top row that starts dark at column 0. IsDark takes (x, y), here in modules because
// the symbol is unscaled.
TEST(BarcodeGenerate, DataMatrixIsSquareWithSolidFinder) {
  for (const std::string& content : {std::string("1"), std::string(30, 'A'), std::string(300, '5')}) {
    Result<Symbol> sym = Generate(kDataMatrix, content, {});
    ASSERT_TRUE(sym);
    const int n = sym->ModuleWidth();
    ASSERT_EQ(sym->ModuleHeight(), n);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(sym->IsDark(0, i)) << "left edge " << i;
      EXPECT_TRUE(sym->IsDark(i, n - 1)) << "bottom edge " << i;
      EXPECT_EQ(sym->IsDark(i, 0), i % 2 == 0) << "top edge " << i;
    }
  }
}

// 256 / 25 gives factor 10, so the symbol is 250 pixels wide, leaving (256 - 250) / 2 = 3 light
// pixels on each side. Each finder is 7 modules, so pixels 3..72 along row 3 and column 3, and
// along x = 252 and y = 252, are its dark outer ring.
TEST(BarcodeScale, TwoDimensionalIsCentredSquares) {
  // 30 alphanumeric characters need version 2: 25 x 25 modules.
  const std::string content = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  Options o = DefaultOptions(kQR);
  Result<Symbol> sym = Generate(kQR, content, o);
  ASSERT_TRUE(sym);
  ASSERT_EQ(sym->ModuleWidth(), 25);
  EXPECT_EQ(sym->Width(), 256);
  EXPECT_EQ(sym->Height(), 256);
  EXPECT_EQ(sym->Factor(), 10);

  Result<std::string> png = GeneratePNG(kQR, content, o);
  ASSERT_TRUE(png);
  testing::Picture pic = testing::ReadPNG(*png);
  ASSERT_TRUE(pic.ok);
  // A pixel counts as dark when its first channel is 0, which holds for the default black
  // foreground.
  auto dark = [&](int x, int y) { return pic.At(x, y)[0] == 0; };
  // The finder patterns' outer rings touch the 3-pixel margin.
  for (int i = 0; i < 256; ++i) {
    for (int m : {0, 1, 2, 253, 254, 255}) {
      EXPECT_FALSE(dark(i, m)) << i << "," << m;
      EXPECT_FALSE(dark(m, i)) << m << "," << i;
    }
  }
  for (int i = 3; i < 73; ++i) {
    EXPECT_TRUE(dark(i, 3));
    EXPECT_TRUE(dark(3, i));
    EXPECT_TRUE(dark(252, i));
    EXPECT_TRUE(dark(i, 252));
  }
  // One module is ten pixels: the finder's light ring starts at 13.
  EXPECT_TRUE(dark(12, 12));
  EXPECT_FALSE(dark(13, 13));

  // 20 pixels can't hold 25 modules: the factor would be 0, so the symbol is refused with its own
  // minimum size.
  o.Width = o.Height = 20;
  Result<Symbol> small = Generate(kQR, content, o);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "can not scale barcode to an image smaller than 25x25");

  // The smaller side decides.
  o.Width = 400;
  o.Height = 60;
  Result<Symbol> wide = Generate(kQR, content, o);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->Factor(), 2);
  EXPECT_TRUE(wide->IsDark(175, 5));
  EXPECT_FALSE(wide->IsDark(174, 5));
}

TEST(BarcodeScale, LinearIsCentredFullHeight) {
  // Start C, four digit pairs, check, stop: 6 x 11 + 13 = 79 modules.
  Options o = DefaultOptions(kCode128);
  Result<Symbol> sym = Generate(kCode128, "12345678", o);
  ASSERT_TRUE(sym);
  ASSERT_EQ(sym->ModuleWidth(), 79);
  // 600 / 79 = 7.59, truncated to a factor of 7, i.e. 553 pixels.
  EXPECT_EQ(sym->Factor(), 7);  // 600 / 79
  // (600 - 553) / 2 = 23 pixels of margin on the left.
  const int offset = (600 - 79 * 7) / 2;
  // RowRuns lists the dark runs of a pixel row, with x1 one past the last dark pixel. Bars fill
  // every row of the 150-pixel height, so the first, a middle and the last row must match row 0.
  for (int y : {0, 75, 149}) {
    ASSERT_EQ(sym->RowRuns(y).size(), sym->RowRuns(0).size());
    EXPECT_EQ(sym->RowRuns(y).front().x0, offset);
    EXPECT_EQ(sym->RowRuns(y).back().x1, offset + 79 * 7);
  }
  // Row 150 lies past the picture and has no runs.
  EXPECT_TRUE(sym->RowRuns(150).empty());

  // One pixel narrower than the 79 modules. The message says 79x1 because an unscaled linear
  // symbol is one pixel high.
  o.Width = 78;
  Result<Symbol> small = Generate(kCode128, "12345678", o);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "can not scale barcode to an image smaller than 79x1");

  // Either size at 0 or below means no scaling.
  for (auto [w, h] : {std::pair{0, 150}, {600, 0}, {-5, -5}}) {
    o.Width = w;
    o.Height = h;
    Result<Symbol> raw = Generate(kCode128, "12345678", o);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->Width(), 79);
    EXPECT_EQ(raw->Height(), 1);
  }
}

// The limits are 10000 pixels a side and 40,000,000 in all. 10000 x 4000 meets the area exactly
// and passes, while 10000 x 4001 fails on area alone. 2e9 x 2e9 overflows a 32-bit product, yet it
// must still be refused with the given sizes shown.
TEST(BarcodeScale, HugePicturesAreRefusedBeforeDrawing) {
  struct Case {
    int width, height;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {10000, 4000, true},
           {4000, 10000, true},
           {10001, 100, false},
           {100, 10001, false},
           {10000, 4001, false},
           {2'000'000'000, 2'000'000'000, false},
       }) {
    Options o;
    o.Width = c.width;
    o.Height = c.height;
    Result<Symbol> sym = Generate(kQR, "x", o);
    EXPECT_EQ(static_cast<bool>(sym), c.ok) << c.width << "x" << c.height;
    if (!c.ok) {
      EXPECT_EQ(sym.error().text(), "barcode image of " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                        " pixels is too large (at most 10000 pixels a side and 40000000 pixels in all)");
    }
  }
}

// Sizes depend on the type. Any unknown name, including "QR" in capitals, gets the linear 600 x
// 150. Every other field is the same for all types.
TEST(BarcodeOptions, DefaultsByType) {
  struct Case {
    BarcodeType type;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{
           {kQR, 256, 256},
           {kDataMatrix, 256, 256},
           {kEAN8, 320, 150},
           {kEAN13, 450, 150},
           {kUPCA, 450, 150},
           {kCode128, 600, 150},
           {kCode39, 600, 150},
           {kITF, 600, 150},
           {"anything", 600, 150},
           {"QR", 600, 150},
       }) {
    const Options o = DefaultOptions(c.type);
    EXPECT_EQ(o.Width, c.width) << c.type;
    EXPECT_EQ(o.Height, c.height) << c.type;
    EXPECT_FALSE(o.ShowText);
    EXPECT_EQ(o.Foreground, "black");
    EXPECT_EQ(o.Background, "white");
    EXPECT_EQ(o.QRLevel, 1);
    EXPECT_EQ(o.QRMode, 0);
    EXPECT_FALSE(o.Code39Checksum);
    EXPECT_FALSE(o.Code39FullASCII);
  }
}

// 8 rounds of 5 types give 40 jobs. Each is first rendered serially as the reference SVG, then 6
// threads render all of them 5 times and count any failure or difference. EAN-13 jobs have 12
// digits, so a check digit is added. ITF jobs have 12 digits, an even count as ITF requires.
TEST(BarcodeConcurrency, ParallelRendersMatchSerialOnes) {
  std::vector<std::pair<BarcodeType, std::string>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.emplace_back(kQR, "concurrent QR number " + std::to_string(i) + std::string(i * 20, 'q'));
    jobs.emplace_back(kDataMatrix, "concurrent DM " + std::to_string(i) + std::string(i * 10, 'd'));
    jobs.emplace_back(kEAN13, "59012341234" + std::to_string(i));
    jobs.emplace_back(kCode39, "PARALLEL " + std::to_string(i));
    jobs.emplace_back(kITF, "1234567890" + std::to_string(10 + i));
  }
  std::vector<std::string> serial;
  for (const auto& [type, content] : jobs) {
    Result<std::string> svg = GenerateSVG(type, content, {});
    ASSERT_TRUE(svg) << content;
    serial.push_back(*svg);
  }
  constexpr int kThreads = 6;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // jobs, serial and mismatches are shared by reference and only read, except each thread's own
    // counter. t is copied so each thread keeps its own index.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
          Result<std::string> svg = GenerateSVG(jobs[j].first, jobs[j].second, {});
          if (!svg || *svg != serial[j]) ++mismatches[t];
        }
      }
    });
  }
  // All threads must finish before their counters are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qp::pdf::barcodes
