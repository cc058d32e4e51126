/*
 * Checks Sha256Hex against known digests, including inputs at and around the 64-byte block size.
 * It also checks that feeding Sha256 through Update in pieces of any size, then calling FinishHex,
 * gives the same digest as hashing in one call.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.size();
  }
}

TEST(Sha256Test, PiecesOfAnySizeGiveTheSameDigest) {
  const std::string million(1'000'000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(Sha256Hex(million), want);
  // The sizes straddle the 64-byte block. With 63, 15873 full pieces end at byte 999999 and leave
  // a 1-byte piece. With 4097 the last piece is 332 bytes.
  for (size_t piece : {1, 63, 64, 65, 1000, 4097}) {
    Sha256 h;
    // substr clamps the count at the end of the string, so the last piece is simply shorter.
    for (size_t i = 0; i < million.size(); i += piece) h.Update(std::string_view(million).substr(i, piece));
    EXPECT_EQ(h.FinishHex(), want) << piece;
  }
}

}  // namespace
}  // namespace qp
