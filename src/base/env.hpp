// Reading settings from environment variables, and the decimal integer
// parser behind it.
//
// An EnvReader fills one field per call and remembers every failure, so a
// caller reads all fields and then asks Finish() for one error that names
// each failed field in the order it was read:
//
//   EnvReader r(ProcessEnv());
//   r.Int("BrowserPoolSize", "BROWSER_POOL_SIZE", "3", cfg.BrowserPoolSize);
//   r.Int64("MaxContentSize", "MAX_CONTENT_SIZE", "5242880", cfg.MaxContentSize);
//   Result<void> ok = r.Finish();
//   // "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \"x\": invalid syntax; parse error ..."
//
// A variable that is unset or empty takes the default text, which then goes
// through the same parsing. Values are never trimmed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp {

// Looks a variable up by its exact name; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The environment of this process.
EnvLookup ProcessEnv();

// Sentinels wrapped by ParseInt's errors, so callers can tell the two apart.
const Error& ErrInvalidSyntax();  // "invalid syntax"
const Error& ErrOutOfRange();     // "value out of range"

// A decimal integer with an optional "+" or "-" that fits in `bits` signed
// bits (8 to 64). Nothing else is accepted: no blanks, no base prefixes, no
// digit separators. Errors read `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`, the text quoted with escapes.
Result<int64_t> ParseInt(std::string_view text, int bits);

class EnvReader {
 public:
  explicit EnvReader(EnvLookup lookup);

  // A text field; an empty default leaves `out` empty when the variable is
  // unset or empty.
  void Text(std::string_view var, std::string_view default_text, std::string& out);

  // Integer fields of 32 bits (type "int") and 64 bits (type "int64").
  // `field` is the name used in the error. On failure `out` is unchanged.
  void Int(std::string_view field, std::string_view var, std::string_view default_text, int32_t& out);
  void Int64(std::string_view field, std::string_view var, std::string_view default_text, int64_t& out);

  // A list split at every comma; parts are kept as they are, empty ones too.
  // An empty default leaves `out` empty when the variable is unset or empty.
  void List(std::string_view var, std::string_view default_text, std::vector<std::string>& out);

  // Success, or the combined error of every failed field.
  Result<void> Finish() const;

 private:
  // The variable's text, or the default when it is unset or empty.
  std::string Value(std::string_view var, std::string_view default_text) const;
  void Fail(std::string_view field, std::string_view type, const Error& complaint);

  EnvLookup lookup_;
  std::vector<std::string> failures_;
};

}  // namespace qp
