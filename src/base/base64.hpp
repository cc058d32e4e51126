// Standard Base64 (RFC 4648 alphabet, "=" padding), table driven.
//
// Encoding always pads. Decoding requires padding, so the encoded length
// without line breaks is a multiple of four. CR and LF anywhere in the input
// are skipped; any other byte outside the alphabet, a misplaced "=", data
// after the padding or a short final group is an error with the text
// "illegal base64 data at input byte N" (N counts from 0 in the input as
// given). Unused low bits of the last group are not checked.
//
// The *To forms write into a caller's buffer, so a stream of independently
// encoded chunks can be decoded straight into one output buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp {

// Length of the encoding of `n` bytes.
constexpr size_t Base64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Writes Base64EncodedLength(in.size()) bytes to `out`.
void Base64EncodeTo(std::string_view in, char* out);
std::string Base64Encode(std::string_view in);

// Most bytes that `n` encoded bytes can decode to.
constexpr size_t Base64DecodedMaxLength(size_t n) { return n / 4 * 3; }

// Decodes `in` into `out`, which must hold Base64DecodedMaxLength(in.size())
// bytes, and returns the number of bytes written. On error the contents of
// `out` are unspecified.
Result<size_t> Base64DecodeTo(std::string_view in, char* out);

// Appends the decoding of `in` to `out`; on error `out` is left as it was.
Result<void> Base64DecodeAppend(std::string_view in, std::string& out);

Result<std::string> Base64Decode(std::string_view in);

}  // namespace qp
