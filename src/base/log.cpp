/*
 * Builds one text line per log event and sends it to an installed sink or to standard error. An
 * Event checks the global level when constructed; its builder methods collect formatted key/value
 * pairs only when enabled, and Msg assembles the line: time, level tag, message, error, then
 * fields sorted by key, each part optionally wrapped in ANSI colour codes. Level, colour and sink
 * are process-wide and may be changed from any thread.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.hpp"

namespace qp::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGrey = "\x1b[90m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";

// Events whose level is below this threshold are built disabled, and all their builder calls do
// nothing.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Colour is on unless NO_COLOR is set to a non-empty value; read once at static initialisation,
// after which only SetColor changes it.
bool ColorFromEnvironment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}
std::atomic<bool> g_color{ColorFromEnvironment()};

// Msg copies the sink under this lock and calls the copy after releasing it, so the lock is held
// only for the copy and not while the sink runs.
std::mutex g_sink_mu;
Sink g_sink;

// Retries partial writes and EINTR; any other error drops the rest of the line without reporting.
void WriteAll(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
    default: return "???";
  }
}

std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::Trace: return kBlue;
    case Level::Debug: return {};
    case Level::Info: return kGreen;
    case Level::Warn: return kYellow;
    default: return kRed;
  }
}

// An empty colour writes plain text even with colour on, so no reset code is emitted.
void AppendColored(std::string& out, std::string_view text, std::string_view color, bool on) {
  if (on && !color.empty()) {
    out.append(color).append(text).append(kReset);
  } else {
    out.append(text);
  }
}

// Hour 0 becomes 12AM and hour 13 becomes 1PM; minutes are zero-padded, as in "1:05PM".
std::string Clock12() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d%s", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
void SetColor(bool on) { g_color.store(on); }

void SetSink(Sink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

// Left bare only when every byte is printable ASCII other than space, quote and backslash; "a b"
// or an empty value goes through Quote.
std::string FormatTextValue(std::string_view v) {
  bool bare = std::all_of(v.begin(), v.end(), [](char c) {
    return c >= '!' && c <= '~' && c != '"' && c != '\\';
  });
  if (bare) return std::string(v);
  return Quote(v);
}

// Fixed notation without a precision gives the shortest round-trip digits: 1500000 ns gives "1.5"
// and 2 s gives "2000".
std::string FormatMillis(std::chrono::nanoseconds d) {
  double ms = static_cast<double>(d.count()) / 1e6;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Event::Event(Level level)
    : level_(level), enabled_(static_cast<int>(level) >= g_level.load() && level != Level::Disabled) {}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_.emplace_back(std::string(key), FormatTextValue(value));
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled_) fields_.emplace_back(std::string(key), std::to_string(value));
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (enabled_) fields_.emplace_back(std::string(key), value ? "true" : "false");
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (enabled_) fields_.emplace_back(std::string(key), FormatFloat(value));
  return *this;
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  if (enabled_) fields_.emplace_back(std::string(key), FormatMillis(value));
  return *this;
}

Event& Event::Err(const qp::Error& err) { return Err(std::string_view(err.text())); }

// A second call replaces the error recorded by the first.
Event& Event::Err(std::string_view text) {
  if (enabled_) {
    error_ = FormatTextValue(text);
    has_error_ = true;
  }
  return *this;
}

void Event::Msg(std::string_view message) {
  if (enabled_) {
    const bool color = g_color.load();
    std::string line;
    line.reserve(64 + message.size());
    AppendColored(line, Clock12(), kDarkGrey, color);
    line.push_back(' ');
    AppendColored(line, LevelText(level_), LevelColor(level_), color);
    line.push_back(' ');
    AppendColored(line, message, static_cast<int>(level_) >= static_cast<int>(Level::Info) ? kBold : "",
                  color);
    if (has_error_) {
      line.push_back(' ');
      AppendColored(line, "error=", kCyan, color);
      AppendColored(line, error_, kRed, color);
    }
    // Stable, so fields added twice under one key keep the order they were added in.
    std::stable_sort(fields_.begin(), fields_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields_) {
      line.push_back(' ');
      AppendColored(line, name + "=", kCyan, color);
      line.append(value);
    }
    line.push_back('\n');
    Sink sink;
    {
      std::lock_guard lock(g_sink_mu);
      sink = g_sink;
    }
    if (sink) {
      sink(line);
    } else {
      WriteAll(line);
    }
  }
  // Sits outside the enabled check, so a Fatal event exits with status 1 even when its level is
  // filtered out.
  if (level_ == Level::Fatal) std::exit(1);
}

}  // namespace qp::log
