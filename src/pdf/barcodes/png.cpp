// PNG drawing through libpng. Rows are written one at a time from the
// symbol's runs, so memory stays at one row whatever the picture size.

#include <png.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "pdf/barcodes/barcodes.hpp"

namespace qp::pdf::barcodes {
namespace {

struct Sink {
  std::string* out;
  bool failed = false;
};

void WriteBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    sink->failed = true;
  }
  // Leaves libpng by longjmp, which must not cross a live catch block.
  if (sink->failed) png_error(png, "out of memory");
}

void Flush(png_structp) {}

void PaintRow(std::vector<png_byte>& row, std::span<const Symbol::Run> runs, Color fg, Color bg) {
  const std::size_t pixels = row.size() / 4;
  for (std::size_t x = 0; x < pixels; ++x) {
    row[4 * x] = bg.r;
    row[4 * x + 1] = bg.g;
    row[4 * x + 2] = bg.b;
    row[4 * x + 3] = bg.a;
  }
  for (const Symbol::Run& run : runs) {
    for (int x = run.x0; x < run.x1; ++x) {
      row[4 * x] = fg.r;
      row[4 * x + 1] = fg.g;
      row[4 * x + 2] = fg.b;
      row[4 * x + 3] = fg.a;
    }
  }
}

// Everything with a destructor lives in the caller: libpng reports errors by
// longjmp back to the setjmp below.
bool WritePNG(const Symbol& symbol, Color fg, Color bg, std::vector<png_byte>& row, Sink& sink,
              std::string& message) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    message = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    message = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    message = "failed to encode PNG";
    return false;
  }
  png_set_write_fn(png, &sink, WriteBytes, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(symbol.Width()), static_cast<png_uint_32>(symbol.Height()), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Rows repeat (every row of a linear symbol, `factor` rows of each module
  // row), so the Up filter turns most rows into zeros. Trying every filter
  // per row, libpng's default, costs 2.5 times the time for the same size.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  std::span<const Symbol::Run> painted;
  bool have_row = false;
  for (int y = 0; y < symbol.Height(); ++y) {
    std::span<const Symbol::Run> runs = symbol.RowRuns(y);
    // Pixel rows that show the same module row share one span, and all
    // rows without runs look alike.
    if (!have_row || runs.size() != painted.size() || (!runs.empty() && runs.data() != painted.data())) {
      PaintRow(row, runs, fg, bg);
      painted = runs;
      have_row = true;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Color parseColor(std::string_view text, Color fallback) {
  const std::string c = ToLower(text);
  if (c == "black" || c == "#000" || c == "#000000") return kBlack;
  if (c == "white" || c == "#fff" || c == "#ffffff") return kWhite;
  if (c == "red") return {255, 0, 0, 255};
  if (c == "green") return {0, 255, 0, 255};
  if (c == "blue") return {0, 0, 255, 255};
  return fallback;
}

Result<std::string> barcodeToPNG(const Symbol& symbol, const Options& options) {
  const Color fg = parseColor(options.Foreground, kBlack);
  const Color bg = parseColor(options.Background, kWhite);
  std::string out;
  std::vector<png_byte> row(static_cast<std::size_t>(symbol.Width()) * 4);
  Sink sink{&out};
  std::string message;
  if (!WritePNG(symbol, fg, bg, row, sink, message)) return Error(message);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace qp::pdf::barcodes
