// SVG drawing: one path segment per dark run per pixel row, so the picture is
// exact at any display size with crispEdges.

#include <algorithm>
#include <charconv>
#include <string>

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

}  // namespace

Result<std::string> barcodeToSVG(const Symbol* symbol, const Options& options) {
  if (symbol == nullptr) return Error("barcode is nil");
  const int w = symbol->Width();
  const int h = symbol->Height();
  int total_h = h;
  int band = 0;
  if (options.ShowText) {
    band = std::max(kMinTextBand, h / 5);
    total_h = h + band;
  }

  std::size_t segments = 0;
  for (int y = 0; y < h; ++y) segments += symbol->RowRuns(y).size();

  std::string out;
  out.reserve(256 + segments * 32 + symbol->Content().size() + options.Foreground.size() * 2 +
              options.Background.size());
  out += "<svg viewBox=\"0 0 ";
  AppendInt(out, w);
  out += ' ';
  AppendInt(out, total_h);
  out += "\" xmlns=\"http://www.w3.org/2000/svg\" shape-rendering=\"crispEdges\">\n  <rect width=\"";
  AppendInt(out, w);
  out += "\" height=\"";
  AppendInt(out, total_h);
  out += "\" fill=\"";
  AppendEscaped(out, options.Background);
  out += "\"/>\n  <path d=\"";
  for (int y = 0; y < h; ++y) {
    for (const Symbol::Run& run : symbol->RowRuns(y)) {
      const int len = run.x1 - run.x0;
      out += 'M';
      AppendInt(out, run.x0);
      out += ' ';
      AppendInt(out, y);
      out += " h";
      AppendInt(out, len);
      out += " v1 h-";
      AppendInt(out, len);
      out += " z ";
    }
  }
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
    AppendEscaped(out, symbol->Content());
    out += "</text>";
  }
  out += "\n</svg>";
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace qp::pdf::barcodes
