/*
 * Reads typed settings through a name lookup. EnvReader's Text, Int, Int64 and List each fill one
 * output from a variable or its default text, and parse failures are collected instead of stopping
 * the reads. Finish, called after all of them, reports every failure in one error.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace qp {

// The environment is read at each call, not once, so later changes to it are seen.
EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

const Error& ErrInvalidSyntax() {
  static const Error err = Error::Sentinel("invalid syntax");
  return err;
}

const Error& ErrOutOfRange() {
  static const Error err = Error::Sentinel("value out of range");
  return err;
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
  // The message names the quoted input and the kind, and the sentinel is wrapped so callers can
  // test which kind failed.
  auto fail = [text](const Error& kind) {
    return Error::Wrapping("parsing " + Quote(text) + ": " + kind.text(), kind);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(ErrInvalidSyntax());
  // The whole text must be digits before size matters, so "99999999999x"
  // is a syntax error, not a range error.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(ErrInvalidSyntax());
  }
  // Widths outside 8..64 are read as 64.
  if (bits < 8 || bits > 64) bits = 64;
  // Magnitude limit: 2^(bits-1) for negative numbers, one less otherwise.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so nothing wraps. With bits 8 the positive limit is 127: v 12 and
    // d 8 gives (127-8)/10 = 11 < 12, so "128" fails. The negative limit is 128: (128-8)/10 = 12,
    // so "-128" passes.
    if (v > (limit - d) / 10) return fail(ErrOutOfRange());
    v = v * 10 + d;
  }
  // Unsigned negation keeps -2^63 exact.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

EnvReader::EnvReader(EnvLookup lookup) : lookup_(std::move(lookup)) {}

std::string EnvReader::Value(std::string_view var, std::string_view default_text) const {
  std::optional<std::string> v = lookup_(var);
  // A variable that is set but empty counts as unset and gets the default.
  if (!v || v->empty()) return std::string(default_text);
  return std::move(*v);
}

void EnvReader::Fail(std::string_view field, std::string_view type, const Error& complaint) {
  std::string entry = "parse error on field \"";
  entry.append(field).append("\" of type \"").append(type).append("\": ").append(complaint.text());
  failures_.push_back(std::move(entry));
}

void EnvReader::Text(std::string_view var, std::string_view default_text, std::string& out) {
  out = Value(var, default_text);
}

void EnvReader::Int(std::string_view field, std::string_view var, std::string_view default_text,
                    int32_t& out) {
  std::string text = Value(var, default_text);
  // No text and an empty default leave `out` as it was.
  if (text.empty()) return;
  Result<int64_t> v = ParseInt(text, 32);
  // On failure the entry is recorded and `out` keeps its prior value.
  if (!v) return Fail(field, "int", v.error());
  out = static_cast<int32_t>(*v);
}

void EnvReader::Int64(std::string_view field, std::string_view var, std::string_view default_text,
                      int64_t& out) {
  std::string text = Value(var, default_text);
  if (text.empty()) return;
  Result<int64_t> v = ParseInt(text, 64);
  if (!v) return Fail(field, "int64", v.error());
  out = *v;
}

void EnvReader::List(std::string_view var, std::string_view default_text,
                     std::vector<std::string>& out) {
  std::string text = Value(var, default_text);
  // Items are not trimmed. "a,,b" gives three items with an empty middle one, and a trailing comma
  // adds an empty last item.
  out.clear();
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

Result<void> EnvReader::Finish() const {
  if (failures_.empty()) return {};
  // Failures are joined as "env: first; second".
  std::string text = "env:";
  for (size_t i = 0; i < failures_.size(); ++i) {
    if (i > 0) text.push_back(';');
    text.push_back(' ');
    text.append(failures_[i]);
  }
  return Error(std::move(text));
}

}  // namespace qp
