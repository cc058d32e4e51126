// The JSON reader and writer: whatever reads must write back as valid UTF-8
// JSON that is safe inside HTML, and read back to the same value.
#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "fuzz_support.hpp"

namespace {

void CheckWritten(std::string_view input, const std::string& text, const boost::json::value& v) {
  QP_FUZZ_CHECK(qp::IsValidUtf8(text), input);
  QP_FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, text);
  qp::Result<boost::json::value> again = qp::ParseWholeValue(text);
  QP_FUZZ_CHECK(again.has_value(), text);
  QP_FUZZ_CHECK(*again == v, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view text = in.Rest();

  const qp::JsonReadOptions options{.whole = (mode & 1) != 0, .allow_overflow = (mode & 2) != 0};
  qp::Result<boost::json::value> v = qp::ParseJson(text, options);

  // A whole value is also a first value.
  if (options.whole && v) QP_FUZZ_CHECK(qp::ParseJson(text, {.allow_overflow = options.allow_overflow}), text);

  const std::string valid = qp::ToValidUtf8(text);
  QP_FUZZ_CHECK(qp::IsValidUtf8(valid), text);
  if (qp::IsValidUtf8(text)) QP_FUZZ_CHECK(valid == text, text);

  // Infinity is written as null, so only finite values round-trip.
  if (!v || options.allow_overflow) return 0;
  std::string compact = qp::WriteJson(*v);
  QP_FUZZ_CHECK(!compact.empty() && compact.back() == '\n', compact);
  CheckWritten(text, compact, *v);
  CheckWritten(text, qp::WriteJson(*v, {.sort_keys = true}), *v);
  CheckWritten(text, qp::WriteIndentedJson(*v), *v);
  return 0;
}
