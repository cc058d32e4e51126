// The icons sheet cut to what a document uses: the document body and its CSS
// come from the caller, the sheet from a file the operator may replace. The
// part carried is always taken from the sheet in order, and naming more in
// the document never carries less.
#include <string>

#include "fuzz_support.hpp"
#include "pdf/icon_sheet.hpp"

namespace {

// Whether `part` is `whole` with some characters left out.
bool IsSubsequence(std::string_view part, std::string_view whole) {
  size_t i = 0;
  for (char c : whole) {
    if (i < part.size() && part[i] == c) ++i;
  }
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const std::string sheet_text(in.Until('\0'));
  const std::string_view content = in.Until('\0');
  const std::string_view css = in.Until('\0');
  const std::string_view more = in.Rest();

  const auto sheet = qp::pdf::IconSheet::Parse(sheet_text);
  std::string out;
  sheet.AppendNeeded(out, content, css);
  QP_FUZZ_CHECK(out.size() <= sheet_text.size(), out);
  QP_FUZZ_CHECK(IsSubsequence(out, sheet_text), out);
  if (!sheet.parsed()) QP_FUZZ_CHECK(out == sheet_text, out);

  std::string again;
  sheet.AppendNeeded(again, content, css);
  QP_FUZZ_CHECK(again == out, again);

  // Set apart by a space, so that it cannot lengthen the last class name.
  std::string with_more;
  sheet.AppendNeeded(with_more, std::string(content) + " " + std::string(more), css);
  QP_FUZZ_CHECK(with_more.size() >= out.size(), with_more);
  return 0;
}
