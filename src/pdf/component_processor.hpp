// The inline code elements of documents: every `qr-code` and `bar-code`
// element becomes an `img` showing the code as an SVG data URL, and `img`
// sources found in the image replacement table become the stored data URLs.
//
// Markup whose lower-cased text contains "<html" is parsed and written back
// as a whole document; anything else as a fragment in a body context, written
// back as its top-level nodes. The round trip normalises the markup the way
// HTML5 parsing does (implied end tags, repaired nesting).
//
// Pictures are SVG drawn in module units (barcodes::barcodeToModuleSVG), so
// their text grows with the symbol, not with the size asked for.
//
// A code element with no direct text, one the renderer refuses (unknown
// type, content the symbology rejects, a size smaller than the symbol or
// larger than the renderer allows), or one whose width or height attribute
// asks for more pixels than the caller's PictureBox allows, stays as it was.
// Once the pictures of one call add up to kMaxPictureBytes, further code
// elements stay as they were too, so that no markup can make a call allocate
// without bound. Only a failed parse is an error. Safe to call from any
// number of threads.
#pragma once

#include <climits>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp::pdf {

// URL, exactly as written in an img src after trimming, to a data URL.
using ImageReplacements = std::map<std::string, std::string>;

// Room for some thirteen thousand QR codes of a short text, or two hundred of
// the largest symbol. A document carries its pictures several times over on
// its way to the browser (markup, page, DevTools message), and the browser
// decodes each: this keeps a request of a few megabytes from costing
// gigabytes.
inline constexpr std::size_t kMaxPictureBytes = std::size_t{32} << 20;

// The largest picture a code element may ask for with its width and height
// attributes, in CSS pixels: callers that print pass the page's printable
// area, since a larger code cannot be printed whole. The built-in default
// sizes are not held to it.
struct PictureBox {
  int Width = INT_MAX;
  int Height = INT_MAX;
};

// False when `markup` certainly holds no code element and no image the table
// could replace, so ProcessComponentsWith would only re-serialise it. Callers
// that print the markup may then skip the parse (the browser reads the
// original the same way).
bool MayNeedComponentProcessing(std::string_view markup, const ImageReplacements* replacements);

// Rewrites `markup`; `replacements` may be null (no image store).
Result<std::string> ProcessComponentsWith(std::string_view markup,
                                          const ImageReplacements* replacements,
                                          PictureBox largest = {});

// A CSS length in whole pixels (96 per inch), truncated toward zero: a number
// of digits and dots followed by a unit of letters or "%". cm, mm, in, pt and
// pc are converted; any other unit, and none, counts as pixels. Empty,
// malformed or out-of-range texts give `fallback`; lengths beyond the int
// range give its largest value.
int parseCSSToPixels(std::string_view length, int fallback);

}  // namespace qp::pdf
