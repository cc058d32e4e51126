/*
 * Checks that parseDataURI splits a base64 data URI into its media type and decoded bytes, and
 * that malformed URIs are rejected with exact messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "pdf/data_uri.hpp"

namespace qp::pdf {
namespace {

// The media type is the text before the first ';', taken as written, and may be empty. The base64
// marker may be padded with blanks, including a non-breaking space, may come before other
// parameters, and line breaks inside the payload are skipped.
TEST(ParseDataURI, Accepted) {
  struct Case {
    std::string uri, type, data;
  };
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "image/png", "\x89PNG\r\n\x1A\n"},
      {"data:image/svg+xml;charset=utf-8;base64,PHN2Zy8+", "image/svg+xml", "<svg/>"},
      {"data:;base64,YQ==", "", "a"},
      {"data:image/gif;base64,", "image/gif", ""},
      // The type is taken as written; blanks around the marker are allowed.
      {"data: text/plain ; base64 ,YQ==", " text/plain ", "a"},
      {"data:text/plain;x=1;\xC2\xA0" "base64\t,YQ==", "text/plain", "a"},
      {"data:text/plain;base64;x=1,YQ==", "text/plain", "a"},
      {"data:text/plain;base64,YW\r\nJj\n", "text/plain", "abc"},
  };
  for (const auto& c : cases) {
    auto got = parseDataURI(c.uri);
    ASSERT_TRUE(got.has_value()) << c.uri << ": " << got.error().text();
    EXPECT_EQ(got->mime_type, c.type) << c.uri;
    EXPECT_EQ(got->data, c.data) << c.uri;
  }
}

// The prefix and the marker must match case exactly. A URI with no ';' before the first comma is
// missing its encoding, and decode errors keep the decoder's byte offset in their text.
TEST(ParseDataURI, Rejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"DATA:image/png;base64,YQ==", "invalid data uri prefix"},
      {"image/png;base64,YQ==", "invalid data uri prefix"},
      {"", "invalid data uri prefix"},
      {"data:image/png;base64", "invalid data uri format"},
      {"data:image/png,YQ==", "missing mime type or encoding"},
      {"data:text/plain,;base64", "missing mime type or encoding"},
      {"data:image/png;charset=utf-8,YQ==", "unsupported encoding (only base64 supported)"},
      {"data:image/png;Base64,YQ==", "unsupported encoding (only base64 supported)"},
      {"data:image/png;base64x,YQ==", "unsupported encoding (only base64 supported)"},
      {"data:image/png;base64,YW Jj", "base64 decode failed: illegal base64 data at input byte 2"},
      {"data:image/png;base64,YQ==,x", "base64 decode failed: illegal base64 data at input byte 4"},
      {"data:image/png;base64,YWJ", "base64 decode failed: illegal base64 data at input byte 0"},
  };
  for (const auto& [uri, want] : cases) {
    auto got = parseDataURI(uri);
    ASSERT_FALSE(got.has_value()) << uri;
    EXPECT_EQ(got.error().text(), want) << uri;
  }
}

}  // namespace
}  // namespace qp::pdf
