// Content sniffing: a type is always found, and only the first 512 bytes
// count.
#include "base/sniff.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view type = qp::SniffContentType(bytes);
  QP_FUZZ_CHECK(!type.empty() && type.find('/') != std::string_view::npos, type);
  QP_FUZZ_CHECK(qp::SniffContentType(bytes.substr(0, qp::kSniffLength)) == type, type);
  return 0;
}
