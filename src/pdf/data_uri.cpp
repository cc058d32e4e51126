/*
 * Parses base64 data URLs into their media type and decoded bytes. The text is split at the first
 * comma into header and payload. The header must hold a ';', and each ';'-separated piece after it
 * is tested for the base64 marker, with Unicode white space allowed around it.
 */
#include "pdf/data_uri.hpp"

#include <cstdint>

#include "base/base64.hpp"

namespace qp::pdf {
namespace {

constexpr std::string_view kScheme = "data:";
constexpr std::string_view kBase64 = "base64";

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t WhiteSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() < 3) return 0;
  // Packing three bytes into one number lets U+2000..U+200A be tested as a single range, since
  // their encodings differ only in the last byte.
  const uint32_t c = (uint32_t{b(0)} << 16) | (uint32_t{b(1)} << 8) | b(2);
  const bool space = c == 0xE19A80                       // U+1680
                     || (c >= 0xE28080 && c <= 0xE2808A)  // U+2000..U+200A
                     || c == 0xE280A8 || c == 0xE280A9     // U+2028, U+2029
                     || c == 0xE280AF || c == 0xE2819F     // U+202F, U+205F
                     || c == 0xE38080;                     // U+3000
  return space ? 3 : 0;
}

bool IsWhiteSpaceOnly(std::string_view s) {
  while (!s.empty()) {
    const size_t n = WhiteSpaceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// `piece` is "base64" with nothing but white space around it.
bool IsBase64Marker(std::string_view piece) {
  // Only the first "base64" in the piece is examined, so "base64 base64" fails because the
  // remainder is not all white space.
  const size_t at = piece.find(kBase64);
  return at != std::string_view::npos && IsWhiteSpaceOnly(piece.substr(0, at)) &&
         IsWhiteSpaceOnly(piece.substr(at + kBase64.size()));
}

}  // namespace

Result<DataURI> parseDataURI(std::string_view uri) {
  if (!uri.starts_with(kScheme)) return Error("invalid data uri prefix");
  const size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return Error("invalid data uri format");
  const std::string_view header = uri.substr(0, comma);
  const std::string_view payload = uri.substr(comma + 1);

  const size_t first_semicolon = header.find(';');
  if (first_semicolon == std::string_view::npos) return Error("missing mime type or encoding");

  bool base64 = false;
  // Pieces start after the first ';', so the media type is never taken for the marker. A match
  // ends the scan, and later pieces are not read.
  for (std::string_view params = header.substr(first_semicolon + 1);;) {
    const size_t end = params.find(';');
    if (IsBase64Marker(params.substr(0, end))) {
      base64 = true;
      break;
    }
    if (end == std::string_view::npos) break;
    params.remove_prefix(end + 1);
  }
  if (!base64) return Error("unsupported encoding (only base64 supported)");

  DataURI result;
  // first_semicolon is at least 5 because "data:" holds no ';', so the subtraction cannot wrap;
  // "data:;base64,..." gives an empty type.
  result.mime_type = std::string(header.substr(kScheme.size(), first_semicolon - kScheme.size()));
  // The payload is everything after the first comma, later commas included, and it is decoded
  // straight into result.data.
  if (auto r = Base64DecodeAppend(payload, result.data); !r) {
    return Wrap("base64 decode failed", r.error());
  }
  return result;
}

}  // namespace qp::pdf
