// The allow-list that caller markup passes before it is printed, and the one
// check on caller style sheets.
//
// A Sanitizer is built once and is immutable afterwards, so any number of
// threads may call Sanitize on the same object at the same time. Sanitize
// works on the token stream (no tree): what survives keeps the order and
// nesting of the input. Elements outside the allow-list lose their tags (and,
// for script, iframe, object and the like, their content), attributes outside
// it are dropped, values are checked by their rules, URLs are limited to http,
// https, mailto, relative references and Base64 image data URLs and are
// written back in their parsed form, links get rel="nofollow", text is
// re-escaped, and the text of style elements is kept as it is. Malformed
// UTF-8 is read as U+FFFD, as a browser decodes it, so the output is always
// well-formed UTF-8. Sanitize never fails: markup the tokenizer cannot read
// yields the empty text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp::pdf {

struct SanitizerOptions {
  // A single token longer than this makes Sanitize return the empty text.
  // Zero means no limit (the request body limit already bounds the input).
  std::size_t max_token_size = 0;
};

class Sanitizer {
 public:
  explicit Sanitizer(SanitizerOptions options = {});
  ~Sanitizer();
  Sanitizer(Sanitizer&&) noexcept;
  Sanitizer& operator=(Sanitizer&&) noexcept;

  // The filtered markup. Empty or blank input comes back unchanged.
  std::string Sanitize(std::string_view html) const;

 private:
  struct Policy;
  std::unique_ptr<const Policy> policy_;
};

// The policy every HTML document passes; built once per generator.
Sanitizer newSanitizer();

// Fails with "invalid request: css must not contain </style" (wrapping
// ErrInvalidRequest) when the style sheet could close the style element it is
// placed in; letter case does not matter. Nothing else is looked at.
Result<void> ValidateCSS(std::string_view css);

}  // namespace qp::pdf
