// Test helper: paints the pictures of barcodes::barcodeToModuleSVG as pixels,
// reading the path's segments and its transform the way an SVG renderer
// would, so that they can be compared with the symbol or decoded.
#pragma once

#include <cstdio>
#include <string>

#include "barcode_reader.hpp"

namespace qp::testing {

// The picture of the viewBox's size, black where the path covers a pixel and
// white elsewhere; `ok` is false when the text has another form or a square
// leaves the picture.
inline Picture PaintModuleSVG(const std::string& svg) {
  Picture p;
  const std::size_t box = svg.find("viewBox=\"0 0 ");
  if (box == std::string::npos || std::sscanf(svg.c_str() + box, "viewBox=\"0 0 %d %d\"", &p.width, &p.height) != 2) {
    return p;
  }
  p.rgba.assign(static_cast<std::size_t>(p.width) * p.height * 4, 255);
  const std::size_t path = svg.find("<path transform=\"matrix(");
  if (path == std::string::npos) return p;
  int sx, sy, ox, oy, used = 0;
  const char* s = svg.c_str() + path;
  if (std::sscanf(s, "<path transform=\"matrix(%d 0 0 %d %d %d)\" d=\"%n", &sx, &sy, &ox, &oy, &used) != 4 ||
      used == 0) {
    return p;
  }
  s += used;
  int col, row, n, back;
  while (*s == 'M') {
    used = 0;
    if (std::sscanf(s, "M%d %dh%dv1h-%dz%n", &col, &row, &n, &back, &used) != 4 || used == 0 || n != back) return p;
    const int x0 = ox + col * sx, x1 = ox + (col + n) * sx, y0 = oy + row * sy, y1 = oy + (row + 1) * sy;
    if (n <= 0 || x0 < 0 || y0 < 0 || x1 > p.width || y1 > p.height) return p;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        std::uint8_t* px = p.rgba.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
        px[0] = px[1] = px[2] = 0;
      }
    }
    s += used;
  }
  p.ok = *s == '"';
  return p;
}

}  // namespace qp::testing
