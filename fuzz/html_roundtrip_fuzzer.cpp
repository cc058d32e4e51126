// HTML5 parsing and serialising: once markup has been through one parse and
// serialisation, a further round changes nothing.
//
// The first round may change the markup for good: the tree builder makes
// trees that no markup parses into (an "a" inside an "a", or a
// formatting element re-opened by the adoption agency), and such a tree is
// written as markup that parses differently. The markup of the second round
// is in the form the tree builder keeps, so from there on every difference is
// a fault of the serialiser: escaping, raw text, void elements, names.
//
// plaintext is left out: its text runs to the end of the input, so the end
// tags written after it join its text on every round.
#include <gumbo.h>

#include <string>

#include "fuzz_support.hpp"
#include "pdf/html_parse.hpp"
#include "pdf/html_serializer.hpp"

namespace {

// The markup of a tree as the component processor writes it; nothing when
// the parse stops at one of its limits.
std::optional<std::string> RoundTrip(std::string_view markup, bool document) {
  qp::Result<std::unique_ptr<qp::pdf::HTMLTree>> tree = qp::pdf::ParseHTML(markup, document);
  if (!tree) return std::nullopt;
  QP_FUZZ_CHECK((*tree)->IsDocument() == document, markup);
  std::string out;
  if (document) {
    qp::pdf::SerializeHTML((*tree)->Root(), out);
  } else {
    qp::pdf::SerializeHTMLChildren((*tree)->Root(), out);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const bool document = (in.Byte() & 1) != 0;
  const std::string_view markup = in.Rest();

  std::optional<std::string> once = RoundTrip(markup, document);
  if (!once || once->find("<plaintext") != std::string::npos) return 0;
  std::optional<std::string> twice = RoundTrip(*once, document);
  if (!twice) return 0;
  std::optional<std::string> thrice = RoundTrip(*twice, document);
  if (!thrice) return 0;
  QP_FUZZ_CHECK(*thrice == *twice, "in: " + std::string(markup) + "\nonce:   " + *once +
                                       "\ntwice:  " + *twice + "\nthrice: " + *thrice);
  return 0;
}
