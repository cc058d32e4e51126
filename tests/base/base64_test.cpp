/*
 * Checks the standard-alphabet base64 codec: encoding with = padding, and decoding that skips CR
 * and LF anywhere. Errors carry the byte offset of the first bad input byte. The decoder also
 * comes in append and into-buffer forms.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.hpp"

namespace qp {
namespace {

TEST(Base64, KnownVectors) {
  // The vectors need one, two and zero pad symbols for inputs leaving one, two and no bytes over a
  // group of three; the last vector uses both + and /.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // The fixed seed keeps the data repeatable, and lengths 0 to 199 cover every remainder modulo 3;
  // for example, 4 bytes give 8 symbols, as the foob vector shows.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string encoded = Base64Encode(data);
    ASSERT_EQ(encoded.size(), Base64EncodedLength(n));
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, data) << n;
  }
}

TEST(Base64, SkipsLineBreaksAndIgnoresUnusedBits) {
  // CR and LF are dropped wherever they appear, even between two pad symbols, so input of only a
  // line break decodes to nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"\nZ\rm\n9\r\nv", "foo"},
      {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},
      {"Zh==", "f"},  // low bits of the last symbol are not checked
      {"\n", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = Base64Decode(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST(Base64, RejectsMalformedInputWithItsOffset) {
  // Offsets count every input byte, skipped line breaks included, so in "Zg==\n=" the stray pad is
  // byte 5. A short group is reported where it starts ("Zg" at 0), and a missing pad at the
  // input's end ("Zg=" at 3).
  const std::pair<std::string, size_t> cases[] = {
      {"Zm9v YmFy", 4},  // blank
      {"Zm9-", 3},       // URL alphabet
      {"Zg", 0},         // group cut short
      {"Zm9vY", 4},
      {"Zg=", 3},        // one "=" missing
      {"Zg=x", 2},
      {"Z===", 1},       // padding too early
      {"Zm9v=", 4},
      {"Zg==Zg==", 4},   // data after padding
      {"Zg==\n=", 5},
  };
  for (const auto& [in, offset] : cases) {
    auto got = Base64Decode(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(offset)) << in;
  }
}

TEST(Base64, DecodesChunksIntoOneBuffer) {
  // Each chunk is encoded on its own, as a stream delivers them.
  const std::string chunks[] = {Base64Encode("%PDF-1.7\n"), Base64Encode("ab"), Base64Encode("%%EOF")};
  std::string out = "head:";
  // Each chunk carries its own padding, and its bytes are appended after what out already holds.
  for (const auto& chunk : chunks) ASSERT_TRUE(Base64DecodeAppend(chunk, out).has_value());
  EXPECT_EQ(out, "head:%PDF-1.7\nab%%EOF");
  EXPECT_FALSE(Base64DecodeAppend("Zg=", out).has_value());
  EXPECT_EQ(out, "head:%PDF-1.7\nab%%EOF") << "a failed chunk leaves the buffer as it was";

  std::string buffer(Base64DecodedMaxLength(8), '#');
  // The returned count says how many bytes were written; bytes past it in buffer are not part of
  // the result.
  auto n = Base64DecodeTo("Zm9vYg==", buffer.data());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buffer.substr(0, *n), "foob");
}

}  // namespace
}  // namespace qp
