/*
 * Fills a Config from an environment lookup through one EnvReader: each call gives a variable
 * name, its default text and the field it sets, and the Int readers also pass the field name used
 * in error messages. Finish then returns the failures gathered across all calls. ConfigVariables
 * runs the same reader over a lookup that records names, so the variable list cannot drift from
 * LoadConfig. ParseLogLevel turns log-level text into a threshold level.
 */
#include "config/config.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace qp::config {

Result<Config> LoadConfig(const EnvLookup& lookup) {
  Config cfg;
  EnvReader r(lookup);
  r.Text("SERVER_PORT", "9813", cfg.ServerPort);
  r.Text("LOG_LEVEL", "info", cfg.LogLevel);
  r.Int("BrowserPoolSize", "BROWSER_POOL_SIZE", "3", cfg.BrowserPoolSize);
  r.Int("BrowserPageMaxUses", "BROWSER_PAGE_MAX_USES", "100", cfg.BrowserPageMaxUses);
  r.Text("CHROMIUM_PATH", "", cfg.ChromiumPath);
  r.Int("PDFTimeout", "PDF_TIMEOUT", "30", cfg.PDFTimeout);
  r.Int64("MaxContentSize", "MAX_CONTENT_SIZE", "5242880", cfg.MaxContentSize);
  r.List("ALLOWED_ORIGINS", "*", cfg.AllowedOrigins);
  r.Int("ShutdownDelay", "SHUTDOWN_DELAY", "5", cfg.ShutdownDelay);
  r.Int("ShutdownTimeout", "SHUTDOWN_TIMEOUT", "30", cfg.ShutdownTimeout);
  r.Int("PDFQueueLimit", "PDF_QUEUE_LIMIT", "0", cfg.PDFQueueLimit);
  if (Result<void> ok = r.Finish(); !ok) return ok.error();
  return cfg;
}

std::vector<std::string> ConfigVariables() {
  std::vector<std::string> names;
  (void)LoadConfig([&names](std::string_view name) -> std::optional<std::string> {
    names.emplace_back(name);
    return std::nullopt;
  });
  return names;
}

log::Level ParseLogLevel(std::string_view text) {
  using log::Level;
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kNames = {{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
      {"fatal", Level::Fatal},
      {"panic", Level::Panic},
      {"disabled", Level::Disabled},
  }};
  for (const auto& [name, level] : kNames) {
    if (EqualFold(text, name)) return level;
  }
  // Text that is neither a level name nor a number in the range the header gives (-128 to 127)
  // yields Info.
  Result<int64_t> n = ParseInt(text, 8);
  if (!n) return Level::Info;
  // The level is a threshold: numbers that name no level keep the effect
  // they have as one, expressed by the named level with the same effect.
  if (*n < static_cast<int>(Level::Trace)) return Level::Trace;
  if (*n > static_cast<int>(Level::Panic)) return Level::Disabled;
  return static_cast<Level>(*n);
}

}  // namespace qp::config
