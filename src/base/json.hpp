// JSON reading and writing for the whole system.
//
// Reading. The service reads the first JSON value of a request body and does
// not look at what follows it (ParseFirstValue); files are read as one value
// with nothing but JSON white space after it (ParseWholeValue). Both:
//   - accept nesting up to kMaxJsonDepth arrays and objects and refuse deeper
//     input, so that neither parsing nor destroying a value can exhaust the
//     stack;
//   - read every number as a correctly rounded double (3 reads as 3.0), and
//     refuse a number whose value does not fit a double (1e400);
//   - replace invalid UTF-8 in strings and keys with U+FFFD, one per maximal
//     invalid subpart, and an escaped lone surrogate (\ud800) with U+FFFD;
//   - keep object members in document order; of members with the same key
//     the later one wins and stands at the later position.
// Errors are short texts such as "malformed JSON: syntax error at offset 3".
//
// Writing. The compact form is one line followed by a line feed; the indented
// form uses two spaces, one member per line, keys in ascending byte order and
// no line feed at the end. Both escape "<", ">", "&", U+2028 and U+2029 so
// that the text can be embedded in HTML and script, and write invalid UTF-8
// as \ufffd. Numbers take their shortest round-trip form: plain digits from
// 1e-6 up to 1e21 (integers without a fraction), exponent form outside that
// range (1e+21, 1e-7). Non-finite doubles, which JSON cannot express, are
// written as null.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace qp {

// Deepest nesting of arrays and objects a parsed value may have. The parser
// and the value's destructor recurse once per level (about 120 bytes of
// stack each in an optimised build, several times that under sanitizers).
inline constexpr std::size_t kMaxJsonDepth = 1000;

struct JsonReadOptions {
  // Only JSON white space may follow the value.
  bool whole = false;
  // Keep numbers beyond the range of a double as +/-infinity instead of
  // refusing the input. For decoders that check each number they use and
  // skip members they do not know.
  bool allow_overflow = false;
};

Result<boost::json::value> ParseJson(std::string_view text, JsonReadOptions options);

// The first JSON value of `text`; whatever follows it is not examined.
inline Result<boost::json::value> ParseFirstValue(std::string_view text) {
  return ParseJson(text, JsonReadOptions{});
}

// The one JSON value of `text`, which may be followed only by white space.
inline Result<boost::json::value> ParseWholeValue(std::string_view text) {
  return ParseJson(text, JsonReadOptions{.whole = true});
}

struct JsonWriteOptions {
  // Write the members of every object in ascending byte order of their keys
  // instead of the order they were inserted in.
  bool sort_keys = false;
};

// Compact JSON followed by a line feed. Objects keep their members' order
// unless told otherwise: build records in field order, and free-form objects
// in ascending key order (or pass sort_keys).
std::string WriteJson(const boost::json::value& v, JsonWriteOptions options = {});

// Compact JSON without the trailing line feed, appended to `out`.
void AppendJson(std::string& out, const boost::json::value& v, JsonWriteOptions options = {});

// Two-space indented JSON with sorted keys and no trailing line feed; the form
// of the files the system writes.
std::string WriteIndentedJson(const boost::json::value& v);

// A JSON string literal with the escapes above, appended to `out`.
void AppendJsonString(std::string& out, std::string_view s);

// A JSON string literal with only the escapes JSON itself requires (quote,
// backslash, control characters), every other byte as it is, appended to
// `out`. For messages to peers that read any JSON, where whole documents
// travel and the cost per byte matters.
void AppendPlainJsonString(std::string& out, std::string_view s);

// A JSON number in the shortest form above, appended to `out`.
void AppendJsonNumber(std::string& out, double v);

// `s` with each maximal invalid UTF-8 subpart replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view s);

}  // namespace qp
