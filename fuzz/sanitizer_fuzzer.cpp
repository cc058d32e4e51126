// The markup sanitizer and the style sheet check. Whatever the input, the
// output may only hold elements and attributes of the allow-list, never a
// script, and sanitizing it again changes nothing.
#include <set>
#include <string>

#include "base/html_tokenizer.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "pdf/sanitize.hpp"

namespace {

using qp::HtmlTokenizer;
using qp::HtmlTokenType;

const std::set<std::string_view> kAllowedElements = {
    "div", "span", "p", "h1", "h2", "h3", "h4", "h5", "h6", "caption", "dl", "dt", "dd", "strong",
    "em", "b", "i", "u", "small", "sub", "sup", "br", "hr", "pre", "code", "section", "article",
    "header", "footer", "nav", "aside", "figure", "figcaption", "main", "blockquote", "a", "img",
    "table", "thead", "tbody", "tfoot", "tr", "td", "th", "col", "colgroup", "ul", "ol", "li",
    "qr-code", "bar-code", "style", "abbr", "acronym", "cite", "dfn", "mark", "s", "samp", "var",
    "strike", "tt", "hgroup", "summary", "wbr", "rp", "rt", "ruby", "bdi", "bdo", "details", "q",
    "time", "del", "ins", "map", "area", "meter", "progress"};

const std::set<std::string_view> kUrlAttributes = {"href", "src", "cite"};

// Every tag of the output is allowed, no attribute is an event handler, and
// every URL is of an allowed scheme.
void CheckOutput(std::string_view input, const std::string& out) {
  HtmlTokenizer tokenizer(out);
  while (tokenizer.Next()) {
    const qp::HtmlToken& t = tokenizer.token();
    if (t.type != HtmlTokenType::kStartTag && t.type != HtmlTokenType::kEndTag) continue;
    QP_FUZZ_CHECK(kAllowedElements.contains(t.name), std::string(t.name) + " in " + out);
    for (const qp::HtmlAttribute& a : t.attributes) {
      QP_FUZZ_CHECK(!a.name.starts_with("on"), out);
      if (!kUrlAttributes.contains(a.name)) continue;
      const std::string url = qp::ToLower(a.value);
      const size_t colon = url.find(':');
      const size_t slash = url.find_first_of("/?#");
      if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) continue;
      const std::string_view scheme = std::string_view(url).substr(0, colon);
      QP_FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "mailto" ||
                        (scheme == "data" && url.starts_with("data:image/")),
                    out);
    }
  }
  QP_FUZZ_CHECK(!tokenizer.failed(), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qp::pdf::Sanitizer sanitizer = qp::pdf::newSanitizer();
  static const qp::pdf::Sanitizer limited(qp::pdf::SanitizerOptions{.max_token_size = 64});

  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string out = sanitizer.Sanitize(html);
  CheckOutput(html, out);
  const std::string again = sanitizer.Sanitize(out);
  QP_FUZZ_CHECK(again == out, "in: " + std::string(html) + "\nonce: " + out + "\ntwice: " + again);

  const std::string short_tokens = limited.Sanitize(html);
  CheckOutput(html, short_tokens);

  // The check must find "</style" wherever it stands, in any letter case.
  const bool has_close = qp::ToLower(html).find("</style") != std::string::npos;
  QP_FUZZ_CHECK(qp::pdf::ValidateCSS(html).has_value() == !has_close, html);
  return 0;
}
