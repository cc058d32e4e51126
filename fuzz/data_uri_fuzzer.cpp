// Data URL reading: what reads must read the same once written back in the
// canonical form, and the errors are the documented ones.
#include <string>

#include "base/base64.hpp"
#include "fuzz_support.hpp"
#include "pdf/data_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  qp::Result<qp::pdf::DataURI> r = qp::pdf::parseDataURI(uri);
  // A failure is accepted only with one of these fixed messages; a base64 failure may carry
  // further text after its prefix.
  if (!r) {
    const std::string& text = r.error().text();
    QP_FUZZ_CHECK(text == "invalid data uri prefix" || text == "invalid data uri format" ||
                      text == "missing mime type or encoding" ||
                      text == "unsupported encoding (only base64 supported)" ||
                      text.starts_with("base64 decode failed: "),
                  text);
    return 0;
  }
  QP_FUZZ_CHECK(uri.starts_with("data:"), uri);
  QP_FUZZ_CHECK(r->mime_type.find_first_of(";,") == std::string::npos, r->mime_type);
  // Decoded bytes must never exceed the length of the URL text they came from.
  QP_FUZZ_CHECK(r->data.size() <= uri.size(), uri);

  // Rebuilt from the parsed type and a fresh base64 encoding, the URL must parse back to equal
  // fields, whatever spelling the input used.
  const std::string canonical = "data:" + r->mime_type + ";base64," + qp::Base64Encode(r->data);
  qp::Result<qp::pdf::DataURI> again = qp::pdf::parseDataURI(canonical);
  QP_FUZZ_CHECK(again.has_value(), canonical);
  QP_FUZZ_CHECK(again->mime_type == r->mime_type && again->data == r->data, canonical);
  return 0;
}
