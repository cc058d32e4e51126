// Page formats: every size that resolves is positive and finite, turning a
// named size to landscape swaps its sides, and errors are invalid requests.
#include <cmath>
#include <string>

#include "fuzz_support.hpp"
#include "pdf/page_size.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const bool landscape = (flags & 1) != 0;
  const bool with_defaults = (flags & 2) != 0;

  // An entry of the defaults file: its name, then its sides.
  qp::config::PDFDefaults defaults;
  if (with_defaults) {
    std::string name(in.Until('\0'));
    const double w = static_cast<double>(in.Byte()) / 8;
    const double h = (flags & 4) != 0 ? -1.0 : static_cast<double>(in.Byte()) / 8;
    defaults.Formats[name] = {w, h};
  }
  const std::string_view format = in.Rest();
  const qp::config::PDFDefaults* table = with_defaults ? &defaults : nullptr;

  qp::Result<qp::pdf::PageSize> r = qp::pdf::ResolvePageSize(format, landscape, table);
  if (!r) {
    QP_FUZZ_CHECK(qp::Is(r.error(), qp::ErrInvalidRequest()), r.error().text());
    return 0;
  }
  QP_FUZZ_CHECK(std::isfinite(r->Width) && std::isfinite(r->Height), format);
  QP_FUZZ_CHECK(r->Width > 0 && r->Height > 0, format);
  QP_FUZZ_CHECK(!r->CSS().empty(), format);

  // Free sizes ignore the flag; names turn with it.
  qp::Result<qp::pdf::PageSize> other = qp::pdf::ResolvePageSize(format, !landscape, table);
  QP_FUZZ_CHECK(other.has_value(), format);
  QP_FUZZ_CHECK(*other == *r || (other->Width == r->Height && other->Height == r->Width), format);
  return 0;
}
