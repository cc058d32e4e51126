// SHA-256 (FIPS 180-4), incremental. Used to check downloaded archives
// against a configured digest before anything in them is run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest of everything given so far; the object must not be updated
  // afterwards.
  std::array<uint8_t, 32> Finish();
  // Finish() as 64 lower-case hexadecimal digits.
  std::string FinishHex();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

// The digest of `data` in lower-case hex.
std::string Sha256Hex(std::string_view data);

}  // namespace qp
