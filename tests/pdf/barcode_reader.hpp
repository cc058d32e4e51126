// Test helper: reads back the PNG pictures of the barcode renderer and
// decodes them with zxing-cpp.
#pragma once

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qp::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width*height*4
  bool ok = false;

  const std::uint8_t* At(int x, int y) const { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};

inline Picture ReadPNG(const std::string& bytes) {
  Picture p;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return p;
  image.format = PNG_FORMAT_RGBA;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  p.ok = png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr) != 0;
  return p;
}

// Decodes a picture as grey levels. The renderer adds no quiet zone, so the
// picture is set on a white border of `margin` pixels; a one pixel tall
// linear symbol is stretched to `min_height` rows for the row scanners, and
// `zoom` enlarges every pixel (the reader misses Data Matrix symbols of one
// pixel per module).
inline ZXing::Result Decode(const Picture& p, ZXing::BarcodeFormats formats, bool pure, int margin = 20,
                            int min_height = 1, int zoom = 1) {
  const int rows = p.height < min_height ? min_height : p.height;
  const int w = p.width * zoom + 2 * margin;
  const int h = rows * zoom + 2 * margin;
  std::vector<std::uint8_t> lum(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < rows * zoom; ++y) {
    const int sy = p.height == 1 ? 0 : y / zoom;
    for (int x = 0; x < p.width * zoom; ++x) {
      const std::uint8_t* px = p.At(x / zoom, sy);
      lum[static_cast<std::size_t>(y + margin) * w + x + margin] = ZXing::RGBToLum(px[0], px[1], px[2]);
    }
  }
  ZXing::DecodeHints hints;
  hints.setFormats(formats);
  hints.setIsPure(pure);
  hints.setTryHarder(!pure);
  return ZXing::ReadBarcode(ZXing::ImageView(lum.data(), w, h, ZXing::ImageFormat::Lum), hints);
}

}  // namespace qp::testing
