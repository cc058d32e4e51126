// Reading the data URLs of the image replacement table.
//
// Only base64 data URLs are understood: "data:<type>[;param...];base64,<data>".
// The media type is the text between "data:" and the first ";", exactly as
// written (it may be empty); parameters such as a charset are dropped. The
// payload is standard padded Base64 in which line breaks are ignored; it is
// not percent-decoded.
//
// Errors, in the order they are checked:
//   "invalid data uri prefix"        the text does not start with "data:" (lower case)
//   "invalid data uri format"        no "," follows
//   "missing mime type or encoding"  the part before the "," holds no ";"
//   "unsupported encoding (only base64 supported)"
//                                    no ";"-separated piece is "base64" (blanks around it allowed)
//   "base64 decode failed: <cause>"  the payload is not valid Base64
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp::pdf {

struct DataURI {
  std::string mime_type;
  std::string data;  // the decoded bytes
};

Result<DataURI> parseDataURI(std::string_view uri);

}  // namespace qp::pdf
