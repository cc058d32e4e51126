// Placeholder filling in document bodies: the values come from the caller, so
// whatever they hold must land in the body escaped, and the body's own markup
// must be left alone.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "pdf/template.hpp"

namespace {

size_t CountMarkup(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return c == '<' || c == '>' || c == '"' || c == '\'';
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const std::string_view content = in.Until('\0');

  qp::pdf::TemplateData d;
  std::string* fields[] = {&d.Locale,          &d.Header.Title,  &d.Header.Subtitle,
                           &d.Header.Author,   &d.Header.Date,   &d.Header.Text,
                           &d.Footer.Username, &d.Footer.CustomText, &d.Footer.Date,
                           &d.Labels.Page,     &d.Labels.Of};
  for (std::string* f : fields) *f = std::string(in.Until('\0'));
  // Trusted values are no placeholders; they must never be inserted.
  d.CSS = d.EmbeddedCSS = d.Content = "<TRUSTED>";

  const std::string out = qp::pdf::fillPlaceholders(content, d);
  if (content.find("{{") == std::string_view::npos) QP_FUZZ_CHECK(out == content, content);
  // Escaped values add no markup characters; a placeholder may only remove some.
  QP_FUZZ_CHECK(CountMarkup(out) <= CountMarkup(content), out);
  QP_FUZZ_CHECK(out.find("<TRUSTED>") == std::string::npos || content.find("<TRUSTED>") != std::string_view::npos, out);

  // With nothing to insert, every placeholder just disappears.
  qp::pdf::TemplateData empty;
  const std::string cleared = qp::pdf::fillPlaceholders(content, empty);
  QP_FUZZ_CHECK(cleared.size() <= content.size(), cleared);
  return 0;
}
