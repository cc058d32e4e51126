// CSS lengths of code elements: any text gives the fallback or a whole
// number of pixels that is not negative, without overflowing on the way.
#include <string>

#include "fuzz_support.hpp"
#include "pdf/component_processor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view length(reinterpret_cast<const char*>(data), size);
  constexpr int kFallback = -12345;
  const int px = qp::pdf::parseCSSToPixels(length, kFallback);
  QP_FUZZ_CHECK(px == kFallback || px >= 0, length);
  QP_FUZZ_CHECK(!length.empty() || px == kFallback, length);
  // The fallback is only a default: the same text with another fallback
  // gives either that one or the same length.
  const int other = qp::pdf::parseCSSToPixels(length, 7);
  QP_FUZZ_CHECK(px == kFallback ? other == 7 : other == px, length);
  return 0;
}
