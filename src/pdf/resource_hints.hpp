// Removes from table HTML the elements that make a browser reach the network
// outside the page's own fetches, which the request filter never sees, and
// that put nothing on a printed page:
// - link elements whose rel holds prefetch, preconnect, dns-prefetch,
//   preload, modulepreload or prerender (a blank-separated token list,
//   letter case ignored);
// - meta elements with an http-equiv attribute;
// - base elements.
// Everything else comes back byte for byte, with one exception that keeps
// the result safe whatever the browser's parser makes of it: markup that only
// looks like one of those tags where this tokenizer reads text, comments or
// attribute values (inside style, title or textarea, say, which svg and math
// content parse as markup) loses its "<" to "&lt;", which reads the same
// wherever it is text or an attribute value. A "<" that a removal would join
// to the following text is written as "&lt;" for the same reason.
//
// Linear in the input; the input is not parsed into a tree.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp::pdf {

// Fails only for input the tokenizer refuses (over its size limit).
Result<std::string> removeResourceHints(std::string_view html);

}  // namespace qp::pdf
