// Code 128: code set choice (A, B, C and shifts) gives the fewest symbol
// characters, and every choice reads back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/barcode_reader.hpp"
#include "pdf/barcodes/barcodes.hpp"

namespace qp::pdf::barcodes {
namespace {

// Modules of a Code 128 symbol with `n` symbol characters between the start
// character and the check character: 11 each, plus the 13-module stop.
constexpr int Modules(int n) { return (n + 2) * 11 + 13; }

std::string ReadBack(const std::string& content, int zoom) {
  Result<std::string> png = GeneratePNG(kCode128, content, Options{});
  if (!png) return "error: " + png.error().text();
  testing::Picture pic = testing::ReadPNG(*png);
  ZXing::Result r = testing::Decode(pic, ZXing::BarcodeFormat::Code128, /*pure=*/true, 15, 10, zoom);
  if (!r.isValid()) return "unreadable: " + ToString(r.error());
  return std::string(r.bytes().begin(), r.bytes().end());
}

TEST(Code128, FewestSymbolCharactersAndReadsBack) {
  struct Case {
    std::string content;
    int symbols;  // data and set changes, without start, check and stop
  };
  const std::vector<Case> cases = {
      {"A", 1},
      {"12345678", 4},               // set C throughout
      {"1234567", 5},                // three pairs and one digit in another set
      {"ABC123456789012DEF", 14},    // B, switch to C for six pairs, back to B
      {"AB12CD", 6},                 // one pair is not worth two switches
      {"\x01\x02" "ABC\x1f", 6},     // control characters: set A
      {"a\x01" "b\x02", 6},          // shifts between A and B
      {"aaa\x01\x01\x01", 7},        // one switch beats three shifts
      {"\x7f\x7f", 2},               // DEL is in set B
      {"00", 1},
      {"0", 1},
      {"Lot 2024-0001 / SN 9876543210 / Qty 12", 0},  // only read back
  };
  for (const Case& c : cases) {
    Result<Symbol> sym = Generate(kCode128, c.content, Options{});
    ASSERT_TRUE(sym) << c.content;
    if (c.symbols > 0) EXPECT_EQ(sym->Width(), Modules(c.symbols)) << c.content;
    EXPECT_EQ(ReadBack(c.content, 2), c.content);
  }
}

TEST(Code128, EightyCharactersWithManySetChanges) {
  std::string content;
  for (int i = 0; content.size() < 80; ++i) {
    content += i % 3 == 0 ? "1234" : i % 3 == 1 ? "ab" : "\x05Z";
  }
  content.resize(80);
  ASSERT_EQ(content.size(), 80u);
  Result<Symbol> sym = Generate(kCode128, content, Options{});
  ASSERT_TRUE(sym);
  EXPECT_EQ(ReadBack(content, 2), content);

  // Eighty printable characters still fit the widest default picture when
  // they pack into set C.
  const std::string digits(80, '7');
  Result<std::string> png = GeneratePNG(kCode128, digits, DefaultOptions(kCode128));
  ASSERT_TRUE(png);
  testing::Picture pic = testing::ReadPNG(*png);
  ZXing::Result r = testing::Decode(pic, ZXing::BarcodeFormat::Code128, /*pure=*/false);
  ASSERT_TRUE(r.isValid());
  EXPECT_EQ(r.text(), digits);
}

TEST(Code128, LengthIsCountedInCharacters) {
  // 40 two-byte characters are 40, not 80: refused for the characters.
  std::string umlauts;
  for (int i = 0; i < 81; ++i) umlauts += "\xC3\xBC";
  Result<Symbol> too_long = Generate(kCode128, umlauts, Options{});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "content length should be between 1 and 80 runes but got 81");

  umlauts.resize(80);
  Result<Symbol> foreign = Generate(kCode128, umlauts, Options{});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "\"" + umlauts + "\" could not be encoded");
}

}  // namespace
}  // namespace qp::pdf::barcodes
