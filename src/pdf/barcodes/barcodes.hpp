// Barcode and QR code pictures, as PNG bytes or SVG text.
//
// Generate encodes a text in one of the symbologies named by BarcodeType and
// scales the symbol to the asked size; GenerateSVG and GeneratePNG draw the
// result. Types are compared exactly, so callers lower-case them first. No
// quiet zone is added. Every function keeps no state between calls and may
// run on any number of threads at once.
//
//   Options o = DefaultOptions("qr");           // 256 x 256, black on white
//   Result<std::string> svg = GenerateSVG("qr", "https://example.org", o);
//
// Pictures larger than kMaxSide pixels a side or kMaxPixels pixels in all are
// refused before anything is drawn.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp::pdf::barcodes {

// A symbology name: one of the constants below (any other text is refused by
// Generate with "unsupported barcode type: <type>").
using BarcodeType = std::string_view;

inline constexpr BarcodeType kQR = "qr";
inline constexpr BarcodeType kCode128 = "code128";
inline constexpr BarcodeType kCode39 = "code39";
inline constexpr BarcodeType kEAN8 = "ean8";
inline constexpr BarcodeType kEAN13 = "ean13";
inline constexpr BarcodeType kUPCA = "upca";
inline constexpr BarcodeType kITF = "itf";
inline constexpr BarcodeType kDataMatrix = "datamatrix";

// The largest picture Generate will scale to. A print service has no use for
// more, and the SVG path and the PNG grow with the pixel count.
inline constexpr int kMaxSide = 10000;
inline constexpr std::int64_t kMaxPixels = 40'000'000;

// Rendering settings, passed by value. Width and Height scale the symbol only
// when both are above 0; otherwise one pixel is one module and a linear symbol
// is one pixel tall.
struct Options {
  int Width = 0;
  int Height = 0;
  bool ShowText = false;  // text line under the symbol, SVG only
  std::string Foreground = "black";
  std::string Background = "white";
  std::uint8_t QRLevel = 1;  // 0 L, 1 M, 2 Q, 3 H
  std::uint8_t QRMode = 0;   // 0 automatic, 1 numeric, 2 alphanumeric, 3 byte
  bool Code39Checksum = false;
  bool Code39FullASCII = false;
};

// The settings for `type`: 256x256 for qr and datamatrix, 320x150 for ean8,
// 450x150 for ean13 and upca, 600x150 for anything else; black on white, no
// text line (callers choose the text line by type), QR level M, automatic mode.
Options DefaultOptions(BarcodeType type);

// An encoded and possibly scaled symbol: Width() x Height() pixels, each dark
// or light, with (0, 0) at the top left. Content() is the text the symbol
// stands for: the full number with check digit for EAN and UPC-A (UPC-A with
// its leading 0), the trimmed content otherwise.
//
// The symbol keeps only its module grid and the scale, so a large picture
// costs no more memory than a small one until it is drawn.
class Symbol {
 public:
  // A horizontal run of dark pixels [x0, x1).
  struct Run {
    int x0;
    int x1;
  };

  // `modules` holds width*height bytes, row by row, non-zero for dark; a
  // grid of another size is a bug and throws std::invalid_argument.
  Symbol(std::vector<std::uint8_t> modules, int width, int height, bool two_dimensional,
         std::string content);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsDark(int x, int y) const;
  // The maximal dark runs of pixel row y, left to right.
  std::span<const Run> RowRuns(int y) const;

  const std::string& Content() const { return content_; }
  bool TwoDimensional() const { return two_dimensional_; }
  int ModuleWidth() const { return module_width_; }
  int ModuleHeight() const { return module_height_; }
  // Pixels per module after scaling (1 when unscaled).
  int Factor() const { return factor_; }
  // Where module (0, 0) starts in the picture, in pixels.
  int OffsetX() const { return offset_x_; }
  int OffsetY() const { return offset_y_; }
  // Whether module (col, row) of the grid is dark; false outside it.
  bool IsModuleDark(int col, int row) const;

  // Scales to exactly width x height pixels, centring the symbol; see Generate.
  Result<Symbol> Scaled(int width, int height) const;

 private:
  // Index into row_runs_ for pixel row y, or -1 for a row of background.
  int ModuleRow(int y) const;

  std::vector<std::uint8_t> modules_;
  int module_width_;
  int module_height_;
  bool two_dimensional_;
  std::string content_;
  int width_;
  int height_;
  int factor_ = 1;
  int offset_x_ = 0;
  int offset_y_ = 0;
  // Per module row: the runs in pixel coordinates, flattened, with
  // row_start_[r] .. row_start_[r + 1] indexing row r.
  std::vector<Run> runs_;
  std::vector<std::size_t> row_start_;
  void ComputeRuns();
};

// Trims the content, checks it for the symbology, encodes it and scales the
// symbol when options.Width and options.Height are both above 0. Linear
// symbols take floor(Width / modules) pixels per module, centred, full height;
// two-dimensional ones take floor(min(Width / w, Height / h)) pixels per
// module, centred both ways.
Result<Symbol> Generate(BarcodeType type, std::string_view content, const Options& options);

// Generate, then barcodeToSVG.
Result<std::string> GenerateSVG(BarcodeType type, std::string_view content, const Options& options);

// Generate, then barcodeToModuleSVG: the same picture in a text whose size
// depends on the symbol only, whatever size it is scaled to.
Result<std::string> GenerateModuleSVG(BarcodeType type, std::string_view content, const Options& options);

// Generate, then an RGBA PNG of the symbol's size in the colours of
// parseColor; ShowText has no effect.
Result<std::string> GeneratePNG(BarcodeType type, std::string_view content, const Options& options);

// ---- Steps of the above, public for the tests and for callers that hold a
// ---- Symbol already.

struct Color {
  std::uint8_t r, g, b, a;
  bool operator==(const Color&) const = default;
};
inline constexpr Color kBlack{0, 0, 0, 255};
inline constexpr Color kWhite{255, 255, 255, 255};

// The few colour names and codes the PNG drawing knows ("black", "#000",
// "#000000", "white", "#fff", "#ffffff", "red", "green", "blue", in any letter
// case); anything else gives `fallback`.
Color parseColor(std::string_view text, Color fallback);

// Five lines: the svg start tag, the background rect, one path with a segment
// per dark run per pixel row, the text element (or nothing), the end tag.
// Colours are written as given, so any SVG colour syntax works. A null symbol
// fails with "barcode is nil".
Result<std::string> barcodeToSVG(const Symbol* symbol, const Options& options);

// The picture of barcodeToSVG, pixel for pixel when rasterised, with its path
// drawn in module units: one segment per dark run per module row, placed by a
// transform that scales a module to Factor() pixels (a linear symbol's one
// row to the picture's height) and moves it to the symbol's offset. Same five
// lines, same viewBox, background and text line.
Result<std::string> barcodeToModuleSVG(const Symbol* symbol, const Options& options);

// The PNG bytes of a symbol; see GeneratePNG.
Result<std::string> barcodeToPNG(const Symbol& symbol, const Options& options);

}  // namespace qp::pdf::barcodes
