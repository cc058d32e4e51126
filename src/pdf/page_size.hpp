// Paper sizes. ResolvePageSize turns a page format text into a size in
// inches: a name (A4, letter, a name from the defaults file), optionally with
// "-landscape" or "-portrait", or a free size such as "100mm x 150mm" (mm, cm
// or in; the landscape flag does not turn a free size). The empty text is A4.
// Errors wrap ErrInvalidRequest and quote the format as the caller wrote it:
//   invalid request: invalid page size "0mm x 10mm"
//   invalid request: unknown page format "b5"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/pdf_defaults.hpp"

namespace qp::pdf {

struct PageSize {
  double Width = 0;   // inches
  double Height = 0;  // inches

  // "8.27in 11.69in": the shortest decimal form of each length.
  std::string CSS() const;

  bool operator==(const PageSize&) const = default;
};

// `defaults` may be null; only its Formats are read.
Result<PageSize> ResolvePageSize(std::string_view format, bool landscape,
                                 const config::PDFDefaults* defaults);

// The portrait size of a lower-case format name: a defaults entry with
// positive sizes whose lowered key equals `name`, else the built-in table.
std::optional<PageSize> lookupFormat(std::string_view name, const config::PDFDefaults* defaults);

// A whole decimal number ("12.5", "7.", ".5") in mm, cm or in, as inches;
// nothing when the number does not read or the unit is unknown.
std::optional<double> toInches(std::string_view number, std::string_view unit);

}  // namespace qp::pdf
