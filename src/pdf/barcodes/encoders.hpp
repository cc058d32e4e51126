// The symbology encoders behind Generate. Each takes content that the caller
// has trimmed and returns the module grid, one byte per module (non-zero for
// dark), row by row from the top left, without quiet zone. Content checks that
// the encoders would be laxer about than we are (lower-case Code 39, odd ITF,
// non-ASCII Code 128) happen here, before the encoder is called.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp::pdf::barcodes::internal {

struct Modules {
  std::vector<std::uint8_t> dark;
  int width = 0;
  int height = 0;
};

// QR Code in one segment of one mode (0 automatic, 1 numeric, 2 alphanumeric,
// 3 byte) at `level` (0 L .. 3 H), smallest version that fits.
Result<Modules> EncodeQR(std::string_view content, int level, int mode);

// Data Matrix ECC 200, ASCII encodation, smallest square symbol.
Result<Modules> EncodeDataMatrix(std::string_view content);

// Code 128 with automatic code sets; 1 to 80 ASCII characters.
Result<Modules> EncodeCode128(std::string_view content);

// Code 39 with start and stop characters.
Result<Modules> EncodeCode39(std::string_view content, bool checksum, bool full_ascii);

// EAN-8 or EAN-13 of `digits`, which are the 7 or 12 digits before the check
// digit (the encoder adds it).
Result<Modules> EncodeEAN(std::string_view digits);

// Interleaved 2 of 5 without check digit.
Result<Modules> EncodeITF(std::string_view content);

}  // namespace qp::pdf::barcodes::internal
