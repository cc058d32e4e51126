/*
 * Turns parsed JSON values into record fields, recording where decoding stopped and why. A
 * JsonDecoder keeps a path of field keys, list indexes and map keys that the templates push before
 * decoding a member and pop after, and Place renders that path into the error text when Fail or
 * FailRange records a failure. Field lookup goes through JsonKeyFoldEquals for keys that differ
 * from a field key only in letter case.
 */
#include "base/json_decode.hpp"

#include <cmath>

#include "base/text.hpp"

namespace qp {

namespace bj = boost::json;

namespace {

// Int64, uint64 and double kinds are all reported as "number", so the message matches what the
// JSON text showed.
std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

}  // namespace

// Fields join with dots and indexes and map keys are bracketed: the field "options", then index 2,
// then field "scale" gives "options[2].scale".
std::string JsonDecoder::Place() const {
  if (path_.empty()) return "the top-level value";
  std::string out;
  for (const Segment& s : path_) {
    switch (s.kind) {
      case Segment::kField:
        if (!out.empty()) out.push_back('.');
        out.append(s.key);
        break;
      case Segment::kIndex:
        out += "[" + std::to_string(s.index) + "]";
        break;
      case Segment::kMapKey:
        out += "[" + Quote(s.key) + "]";
        break;
    }
  }
  return out;
}

// Only the first failure is meant to be kept, because callers return false at once and stop
// decoding.
bool JsonDecoder::Fail(std::string_view expected, const bj::value& got) {
  std::string text = "wrong JSON type for " + Place() + ": expected ";
  text.append(expected).append(", found ").append(KindName(got));
  error_ = Error(std::move(text));
  return false;
}

bool JsonDecoder::FailRange() {
  error_ = Error("number out of range for " + Place());
  return false;
}

bool JsonKeyFoldEquals(std::string_view input, std::string_view field_key) {
  size_t i = 0, j = 0;
  // Each iteration consumes one character of `field_key` and one to three bytes of `input`, so
  // lengths may differ and both ends are checked at the end.
  while (i < input.size() && j < field_key.size()) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    char f = field_key[j];
    if (c < 0x80) {
      // Only input is folded; `field_key` is compared as given, so an upper-case letter in it
      // never matches.
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(f)) return false;
      ++i;
      ++j;
      continue;
    }
    // The only non-ASCII letters whose case partners are ASCII letters.
    if (f == 's' && input.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (f == 'k' && input.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      // Any other non-ASCII sequence cannot fold to an ASCII letter, so the keys differ.
      return false;
    }
    ++j;
  }
  return i == input.size() && j == field_key.size();
}

bool DecodeJson(JsonDecoder& d, const bj::value& v, std::string& out) {
  if (v.is_string()) {
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  return v.is_null() || d.Fail("string", v);
}

bool DecodeJson(JsonDecoder& d, const bj::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return true;
  }
  return v.is_null() || d.Fail("boolean", v);
}

bool DecodeJson(JsonDecoder& d, const bj::value& v, double& out) {
  switch (v.kind()) {
    case bj::kind::double_:
      // Infinity can reach here from input parsed with allow_overflow, which keeps out-of-range
      // numbers instead of refusing them.
      if (!std::isfinite(v.get_double())) return d.FailRange();
      out = v.get_double();
      return true;
    case bj::kind::int64:
      // Integer kinds beyond 2^53 round to the nearest double instead of failing.
      out = static_cast<double>(v.get_int64());
      return true;
    case bj::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return true;
    case bj::kind::null:
      return true;
    default:
      return d.Fail("number", v);
  }
}

bool DecodeJson(JsonDecoder& d, const bj::value& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.is_bool()) {
    out = v.get_bool();
    return true;
  }
  return d.Fail("boolean", v);
}

}  // namespace qp
