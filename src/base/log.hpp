// The console logger shared by both front ends and the library.
//
// One line per event on standard error, parts separated by single blanks:
//   9:41AM INF Request handled duration=12.5 method=GET path=/health status=200
// local time, a three-letter level, the message, then the fields as
// name=value with `error` first and the rest in ascending order of name.
// Texts made only of '!'..'~' without '"' and '\' are written bare, others
// quoted with escapes; durations are milliseconds with the fraction digits
// they need. Each line reaches the sink in one write, so lines written from
// many threads never interleave. A fatal line ends the process with status 1
// right after it is written, also when the level setting hides it.
//
//   log::Info().Str("path", p).Int("bytes", n).Msg("Saved");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qp::log {

enum class Level : int {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  Disabled = 7,
};

// The process-wide minimum level (Info unless set).
void SetLevel(Level level);
Level GetLevel();

// Colours are on unless NO_COLOR is set to a non-empty text when the process
// starts; tests may switch them explicitly.
void SetColor(bool on);

// Where finished lines go (standard error unless replaced). The sink gets the
// whole line including its line feed. Passing null restores standard error.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

class Event {
 public:
  explicit Event(Level level);
  Event(Event&&) = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Bool(std::string_view key, bool value);
  Event& Float(std::string_view key, double value);
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  Event& Err(const Error& err);
  Event& Err(std::string_view text);

  // Writes the line. After a fatal event the process exits with status 1.
  void Msg(std::string_view message);

  bool enabled() const { return enabled_; }

 private:
  Level level_;
  bool enabled_;
  std::string error_;  // already formatted value of the `error` field
  bool has_error_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
};

inline Event Trace() { return Event(Level::Trace); }
inline Event Debug() { return Event(Level::Debug); }
inline Event Info() { return Event(Level::Info); }
inline Event Warn() { return Event(Level::Warn); }
inline Event Error() { return Event(Level::Error); }
inline Event Fatal() { return Event(Level::Fatal); }
inline Event Panic() { return Event(Level::Panic); }

// How a text field value is written: bare or quoted with escapes.
std::string FormatTextValue(std::string_view value);

// Milliseconds with as many fraction digits as needed: 12.5, 0.000001, 3.
std::string FormatMillis(std::chrono::nanoseconds d);

}  // namespace qp::log
