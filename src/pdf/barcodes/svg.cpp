// SVG drawing. barcodeToSVG writes one path segment per dark run per pixel
// row, so the picture is exact at any display size with crispEdges; pixel
// rows showing the same module row differ only in their row number, so their
// text is put together from pieces written once per module row. Its size
// grows with the pixel area. barcodeToModuleSVG draws the same squares in
// module units under a transform, for callers that embed many pictures: its
// size grows with the symbol only.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "pdf/barcodes/barcodes.hpp"

namespace qp::pdf::barcodes {
namespace {

constexpr int kMinTextBand = 20;

void AppendInt(std::string& out, int v) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence (no overlong forms, no surrogates);
// returns 0xFFFD with length 1 for a byte that does not start one.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; min = 0x10000; }
  else return 0xFFFD;
  if (s.size() - i < n) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return r;
}

bool AllowedInXML(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         r >= 0x10000;
}

// Writes text for an attribute value or element content: the five XML
// special characters as character references, and anything XML 1.0 cannot
// carry at all (stray bytes, most control characters, which Code 128 can
// encode) as U+FFFD, so the picture stays well-formed whatever it shows.
void AppendEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = DecodeRune(s, i, &len);
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (r == 0xFFFD || !AllowedInXML(r)) {
          AppendRune(out, 0xFFFD);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
}


// A module row's segments without their row number: for each dark run the
// piece before the number ("M<x0> ") and the piece after it
// (" h<n> v1 h-<n> z "), one after the other in `text`; cuts[2i] ends run i's
// first piece and cuts[2i+1] its second.
struct RowPieces {
  std::span<const Symbol::Run> runs;
  std::string text;
  std::vector<std::uint32_t> cuts;
};

RowPieces MakeRowPieces(std::span<const Symbol::Run> runs) {
  RowPieces row;
  row.runs = runs;
  row.cuts.reserve(runs.size() * 2);
  for (const Symbol::Run& run : runs) {
    const int len = run.x1 - run.x0;
    row.text += 'M';
    AppendInt(row.text, run.x0);
    row.text += ' ';
    row.cuts.push_back(static_cast<std::uint32_t>(row.text.size()));
    row.text += " h";
    AppendInt(row.text, len);
    row.text += " v1 h-";
    AppendInt(row.text, len);
    row.text += " z ";
    row.cuts.push_back(static_cast<std::uint32_t>(row.text.size()));
  }
  return row;
}

std::size_t DecimalDigits(int v) {
  std::size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

// Height of the text line's band under the symbol, 0 without one.
int TextBand(const Symbol& symbol, const Options& options) {
  return options.ShowText ? std::max(kMinTextBand, symbol.Height() / 5) : 0;
}

// The svg start tag and the background, up to where the path starts.
void AppendStart(std::string& out, int width, int total_height, const Options& options) {
  out += "<svg viewBox=\"0 0 ";
  AppendInt(out, width);
  out += ' ';
  AppendInt(out, total_height);
  out += "\" xmlns=\"http://www.w3.org/2000/svg\" shape-rendering=\"crispEdges\">\n  <rect width=\"";
  AppendInt(out, width);
  out += "\" height=\"";
  AppendInt(out, total_height);
  out += "\" fill=\"";
  AppendEscaped(out, options.Background);
  out += "\"/>\n  ";
}

// From the end of the path's data: its colour, the text line and the end tag.
void AppendEnd(std::string& out, const Symbol& symbol, const Options& options, int band) {
  const int w = symbol.Width();
  const int h = symbol.Height();
  out += "\" fill=\"";
  AppendEscaped(out, options.Foreground);
  out += "\"/>\n  ";
  if (options.ShowText) {
    out += "<text x=\"";
    AppendInt(out, w / 2);
    out += "\" y=\"";
    AppendInt(out, h + band * 7 / 10);
    out += "\" font-family=\"monospace\" font-size=\"";
    AppendInt(out, band * 8 / 10);
    out += "\" text-anchor=\"middle\" fill=\"";
    AppendEscaped(out, options.Foreground);
    out += "\">";
    AppendEscaped(out, symbol.Content());
    out += "</text>";
  }
  out += "\n</svg>";
}

}  // namespace

Result<std::string> barcodeToSVG(const Symbol* symbol, const Options& options) {
  if (symbol == nullptr) return Error("barcode is nil");
  const int w = symbol->Width();
  const int h = symbol->Height();
  const int band = TextBand(*symbol, options);
  const int total_h = h + band;

  // Pass one: the pieces of every module row shown, and the path's length.
  std::vector<RowPieces> rows;
  std::vector<std::uint32_t> row_of(static_cast<std::size_t>(h));
  std::size_t path_size = 0;
  for (int y = 0; y < h; ++y) {
    const std::span<const Symbol::Run> runs = symbol->RowRuns(y);
    if (rows.empty() || runs.data() != rows.back().runs.data() || runs.size() != rows.back().runs.size()) {
      rows.push_back(MakeRowPieces(runs));
    }
    row_of[static_cast<std::size_t>(y)] = static_cast<std::uint32_t>(rows.size() - 1);
    path_size += rows.back().text.size() + runs.size() * DecimalDigits(y);
  }

  std::string out;
  out.reserve(256 + path_size + symbol->Content().size() * 6 + options.Foreground.size() * 12 +
              options.Background.size() * 6);
  AppendStart(out, w, total_h, options);
  out += "<path d=\"";

  // Pass two: a segment is its run's piece before the row number, the number
  // and the piece after it. A pixel row showing the same module row as the
  // one before, with a number as long, is a copy of that row with the
  // numbers written over.
  const std::size_t path_at = out.size();
  out.resize(path_at + path_size);
  char* p = out.data() + path_at;
  const char* previous = nullptr;
  std::size_t previous_size = 0;
  std::uint32_t previous_row = 0;
  std::size_t previous_number_size = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint32_t row_index = row_of[static_cast<std::size_t>(y)];
    const RowPieces& row = rows[row_index];
    char number[16];
    const std::size_t number_size =
        static_cast<std::size_t>(std::to_chars(number, number + sizeof number, y).ptr - number);
    const std::size_t runs = row.runs.size();
    char* const begin = p;
    if (previous != nullptr && row_index == previous_row && number_size == previous_number_size) {
      std::memcpy(p, previous, previous_size);
      for (std::size_t i = 0; i < runs; ++i) {
        char* at = begin + row.cuts[2 * i] + i * number_size;
        for (std::size_t k = 0; k < number_size; ++k) at[k] = number[k];
      }
      p += previous_size;
    } else {
      const char* text = row.text.data();
      for (std::size_t i = 0; i < runs; ++i) {
        const std::uint32_t before_begin = i == 0 ? 0 : row.cuts[2 * i - 1];
        const std::uint32_t before_end = row.cuts[2 * i];
        const std::uint32_t after_end = row.cuts[2 * i + 1];
        std::memcpy(p, text + before_begin, before_end - before_begin);
        p += before_end - before_begin;
        std::memcpy(p, number, number_size);
        p += number_size;
        std::memcpy(p, text + before_end, after_end - before_end);
        p += after_end - before_end;
      }
    }
    previous = begin;
    previous_size = static_cast<std::size_t>(p - begin);
    previous_row = row_index;
    previous_number_size = number_size;
  }
  AppendEnd(out, *symbol, options, band);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> barcodeToModuleSVG(const Symbol* symbol, const Options& options) {
  if (symbol == nullptr) return Error("barcode is nil");
  const int w = symbol->Width();
  const int h = symbol->Height();
  const int band = TextBand(*symbol, options);
  const int f = symbol->Factor();
  // A linear symbol's one module row fills the picture's height.
  const int row_height = symbol->TwoDimensional() ? f : h;

  std::string out;
  out.reserve(512 + symbol->Content().size() * 6 + options.Foreground.size() * 12 +
              options.Background.size() * 6);
  AppendStart(out, w, h + band, options);
  out += "<path transform=\"matrix(";
  AppendInt(out, f);
  out += " 0 0 ";
  AppendInt(out, row_height);
  out += ' ';
  AppendInt(out, symbol->OffsetX());
  out += ' ';
  AppendInt(out, symbol->TwoDimensional() ? symbol->OffsetY() : 0);
  out += ")\" d=\"";
  for (int row = 0; row < symbol->ModuleHeight(); ++row) {
    for (int col = 0; col < symbol->ModuleWidth();) {
      if (!symbol->IsModuleDark(col, row)) {
        ++col;
        continue;
      }
      int end = col;
      while (end < symbol->ModuleWidth() && symbol->IsModuleDark(end, row)) ++end;
      out += 'M';
      AppendInt(out, col);
      out += ' ';
      AppendInt(out, row);
      out += 'h';
      AppendInt(out, end - col);
      out += "v1h-";
      AppendInt(out, end - col);
      out += 'z';
      col = end;
    }
  }
  AppendEnd(out, *symbol, options, band);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace qp::pdf::barcodes
