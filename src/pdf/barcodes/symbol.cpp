// The Symbol keeps its module grid and maps pixels onto it, so scaling costs
// nothing until a picture is drawn, and the dark runs of each module row are
// worked out once for every pixel row that shows that module row.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "pdf/barcodes/barcodes.hpp"

namespace qp::pdf::barcodes {

// Starts with the picture as large as the module grid; Scaled changes the size, factor and offsets
// on a copy.
Symbol::Symbol(std::vector<std::uint8_t> modules, int width, int height, bool two_dimensional,
               std::string content)
    : modules_(std::move(modules)),
      module_width_(width),
      module_height_(height),
      two_dimensional_(two_dimensional),
      content_(std::move(content)),
      width_(width),
      height_(height) {
  // Refuses any grid whose byte count is not width times height, empty ones included, because
  // every lookup indexes modules_ as row * module_width_ + col.
  if (width <= 0 || height <= 0 || modules_.size() != static_cast<std::size_t>(width) * height) {
    throw std::invalid_argument("barcode symbol: module grid does not match its size");
  }
  ComputeRuns();
}

// Maps a pixel row to its module row, or -1 for rows outside the picture or in the blank margin
// around a centred 2D symbol. With offset_y_ 2, factor_ 12 and 21 rows, y 14 gives row 1, and y
// 254 gives row 21, which is -1.
int Symbol::ModuleRow(int y) const {
  if (y < 0 || y >= height_) return -1;
  // Every pixel row of a linear symbol shows its one module row.
  if (!two_dimensional_) return 0;
  const int dy = y - offset_y_;
  if (dy < 0) return -1;
  const int row = dy / factor_;
  return row < module_height_ ? row : -1;
}

bool Symbol::IsDark(int x, int y) const {
  const int row = ModuleRow(y);
  // Columns left of the offset are margin; the right margin shows up as col >= module_width_.
  if (row < 0 || x < offset_x_) return false;
  const int col = (x - offset_x_) / factor_;
  if (col >= module_width_) return false;
  return modules_[static_cast<std::size_t>(row) * module_width_ + col] != 0;
}

bool Symbol::IsModuleDark(int col, int row) const {
  if (col < 0 || row < 0 || col >= module_width_ || row >= module_height_) return false;
  return modules_[static_cast<std::size_t>(row) * module_width_ + col] != 0;
}

// Pixel rows on the same module row get spans over the same storage, which the PNG and SVG writers
// compare by pointer and size to reuse work; margin rows get an empty span.
std::span<const Symbol::Run> Symbol::RowRuns(int y) const {
  const int row = ModuleRow(y);
  if (row < 0) return {};
  return std::span<const Run>(runs_.data() + row_start_[row], runs_.data() + row_start_[row + 1]);
}

// row_start_ ends with module_height_ + 1 offsets, so row r's runs lie between row_start_[r] and
// row_start_[r+1]. Each run is a maximal dark stretch in pixel columns [x0, x1), so it depends on
// the current factor and offset.
void Symbol::ComputeRuns() {
  runs_.clear();
  row_start_.assign(1, 0);
  for (int row = 0; row < module_height_; ++row) {
    const std::uint8_t* m = modules_.data() + static_cast<std::size_t>(row) * module_width_;
    for (int col = 0; col < module_width_;) {
      if (!m[col]) {
        ++col;
        continue;
      }
      int end = col;
      while (end < module_width_ && m[end]) ++end;
      runs_.push_back({offset_x_ + col * factor_, offset_x_ + end * factor_});
      col = end;
    }
    row_start_.push_back(runs_.size());
  }
}

// A size that is not positive returns an unchanged copy; size limits are checked before any
// scaling.
Result<Symbol> Symbol::Scaled(int width, int height) const {
  if (width <= 0 || height <= 0) return *this;
  if (width > kMaxSide || height > kMaxSide ||
      static_cast<std::int64_t>(width) * height > kMaxPixels) {
    return Error("barcode image of " + std::to_string(width) + "x" + std::to_string(height) +
                 " pixels is too large (at most " + std::to_string(kMaxSide) + " pixels a side and " +
                 std::to_string(kMaxPixels) + " pixels in all)");
  }
  Symbol out = *this;
  out.width_ = width;
  out.height_ = height;
  // 2D symbols keep square modules at the largest whole factor fitting both ways, centred: 21x21
  // into 256x256 gives factor 12, 252 pixels used, offset 2.
  if (two_dimensional_) {
    out.factor_ = std::min(width / module_width_, height / module_height_);
    if (out.factor_ < 1) {
      return Error("can not scale barcode to an image smaller than " + std::to_string(module_width_) +
                   "x" + std::to_string(module_height_));
    }
    out.offset_x_ = (width - module_width_ * out.factor_) / 2;
    out.offset_y_ = (height - module_height_ * out.factor_) / 2;
  } else {
    // Linear symbols scale by width only: 95 modules into 450 gives factor 4, 380 pixels, offset
    // 35.
    out.factor_ = width / module_width_;
    if (out.factor_ < 1) {
      return Error("can not scale barcode to an image smaller than " + std::to_string(module_width_) + "x1");
    }
    out.offset_x_ = (width - module_width_ * out.factor_) / 2;
    out.offset_y_ = 0;
  }
  // The copy's runs are rebuilt because they are stored in pixel columns.
  out.ComputeRuns();
  return out;
}

}  // namespace qp::pdf::barcodes
