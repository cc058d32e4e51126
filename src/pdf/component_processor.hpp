// The inline code elements of documents: every `qr-code` and `bar-code`
// element becomes an `img` showing the code as an SVG data URL, and `img`
// sources found in the image replacement table become the stored data URLs.
//
// Markup whose lower-cased text contains "<html" is parsed and written back
// as a whole document; anything else as a fragment in a body context, written
// back as its top-level nodes. The round trip normalises the markup the way
// HTML5 parsing does (implied end tags, repaired nesting).
//
// A code element with no direct text, or one the renderer refuses (unknown
// type, content the symbology rejects, a size smaller than the symbol or
// larger than the renderer allows), stays as it was. Once the pictures of one
// call add up to kMaxPictureBytes, further code elements stay as they were
// too, so that no markup can make a call allocate without bound. Only a
// failed parse is an error. Safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp::pdf {

// URL, exactly as written in an img src after trimming, to a data URL.
using ImageReplacements = std::map<std::string, std::string>;

// Room for thousands of codes at their default sizes; a single picture may
// reach the renderer's own size limit on top of it.
inline constexpr std::size_t kMaxPictureBytes = std::size_t{512} << 20;

// Rewrites `markup`; `replacements` may be null (no image store).
// False when `markup` certainly holds no code element and no image the table
// could replace, so ProcessComponentsWith would only re-serialise it. Callers
// that print the markup may then skip the parse (the browser reads the
// original the same way).
bool MayNeedComponentProcessing(std::string_view markup, const ImageReplacements* replacements);

Result<std::string> ProcessComponentsWith(std::string_view markup,
                                          const ImageReplacements* replacements);

// A CSS length in whole pixels (96 per inch), truncated toward zero: a number
// of digits and dots followed by a unit of letters or "%". cm, mm, in, pt and
// pc are converted; any other unit, and none, counts as pixels. Empty,
// malformed or out-of-range texts give `fallback`; lengths beyond the int
// range give its largest value.
int parseCSSToPixels(std::string_view length, int fallback);

}  // namespace qp::pdf
