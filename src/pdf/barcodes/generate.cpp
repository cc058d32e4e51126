// Type selection, content checks that are ours rather than an encoder's (EAN
// and UPC-A check digits), and the scaling step.

#include <string>

#include "pdf/barcodes/barcodes.hpp"
#include "pdf/barcodes/encoders.hpp"

namespace qp::pdf::barcodes {
namespace {

constexpr int kSquareSide = 256;
constexpr int kLinearHeight = 150;
constexpr int kEAN8Width = 320;
constexpr int kEAN13Width = 450;
constexpr int kLinearWidth = 600;

// Decodes one UTF-8 sequence at the front of s; a stray byte is returned as
// itself with length 1, which is never white space.
char32_t FrontRune(std::string_view s, std::size_t* len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || s.size() < n) return 0xFFFD;
  char32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(i) & 0x3F);
  }
  *len = n;
  return r;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space at both ends: content often arrives from markup
// where a no-break space is as blank as a space.
std::string_view TrimContent(std::string_view s) {
  while (!s.empty()) {
    std::size_t len;
    if (!IsUnicodeSpace(FrontRune(s, &len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    const char32_t r = FrontRune(s.substr(start), &len);
    if (start + len != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// EAN check digit: weights 3 and 1 alternating from the rightmost digit.
char EANCheckDigit(std::string_view digits) {
  int sum = 0;
  int weight = 3;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * weight;
    weight = 4 - weight;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The full EAN number for 7, 8, 12 or 13 digits; the check digit is added to
// 7 and 12, and checked on 8 and 13.
Result<std::string> CompleteEAN(std::string_view code) {
  if (!AllDigits(code)) return Error("invalid ean code data");
  switch (code.size()) {
    case 7:
    case 12:
      return Result<std::string>(boost::system::in_place_value, std::string(code) + EANCheckDigit(code));
    case 8:
    case 13:
      if (EANCheckDigit(code.substr(0, code.size() - 1)) != code.back()) return Error("checksum missmatch");
      return Result<std::string>(boost::system::in_place_value, code);
    default:
      return Error("invalid ean code data");
  }
}

}  // namespace

Options DefaultOptions(BarcodeType type) {
  Options o;
  if (type == kQR || type == kDataMatrix) {
    o.Width = o.Height = kSquareSide;
  } else if (type == kEAN8) {
    o.Width = kEAN8Width;
    o.Height = kLinearHeight;
  } else if (type == kEAN13 || type == kUPCA) {
    o.Width = kEAN13Width;
    o.Height = kLinearHeight;
  } else {
    o.Width = kLinearWidth;
    o.Height = kLinearHeight;
  }
  return o;
}

Result<Symbol> Generate(BarcodeType type, std::string_view raw, const Options& options) {
  const std::string_view content = TrimContent(raw);
  std::string text(content);
  bool two_dimensional = false;
  Result<internal::Modules> modules = Error("");

  if (type == kQR) {
    two_dimensional = true;
    modules = internal::EncodeQR(content, options.QRLevel, options.QRMode);
  } else if (type == kDataMatrix) {
    two_dimensional = true;
    modules = internal::EncodeDataMatrix(content);
  } else if (type == kCode128) {
    modules = internal::EncodeCode128(content);
  } else if (type == kCode39) {
    modules = internal::EncodeCode39(content, options.Code39Checksum, options.Code39FullASCII);
  } else if (type == kITF) {
    modules = internal::EncodeITF(content);
  } else if (type == kEAN8 || type == kEAN13 || type == kUPCA) {
    std::string code(content);
    if (type == kUPCA) {
      if (code.size() != 11 && code.size() != 12) {
        return Error("upca needs 11 or 12 digits, got " + std::to_string(code.size()));
      }
      code.insert(0, 1, '0');
    }
    Result<std::string> full = CompleteEAN(code);
    if (!full) return full.error();
    text = std::move(*full);
    modules = internal::EncodeEAN(std::string_view(text).substr(0, text.size() - 1));
  } else {
    return Error("unsupported barcode type: " + std::string(type));
  }
  if (!modules) return modules.error();

  Symbol symbol(std::move(modules->dark), modules->width, modules->height, two_dimensional, std::move(text));
  if (options.Width > 0 && options.Height > 0) return symbol.Scaled(options.Width, options.Height);
  return symbol;
}

Result<std::string> GenerateSVG(BarcodeType type, std::string_view content, const Options& options) {
  Result<Symbol> symbol = Generate(type, content, options);
  if (!symbol) return symbol.error();
  return barcodeToSVG(&*symbol, options);
}

Result<std::string> GenerateModuleSVG(BarcodeType type, std::string_view content, const Options& options) {
  Result<Symbol> symbol = Generate(type, content, options);
  if (!symbol) return symbol.error();
  return barcodeToModuleSVG(&*symbol, options);
}

Result<std::string> GeneratePNG(BarcodeType type, std::string_view content, const Options& options) {
  Result<Symbol> symbol = Generate(type, content, options);
  if (!symbol) return symbol.error();
  return barcodeToPNG(*symbol, options);
}

}  // namespace qp::pdf::barcodes
