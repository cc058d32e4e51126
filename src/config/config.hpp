// Config: the settings the front ends take from environment variables at
// start-up, and the choice of log level from its text. Read once, then only
// read.
//
//   variable               field               default
//   SERVER_PORT            ServerPort          "9813"
//   LOG_LEVEL              LogLevel            "info"
//   BROWSER_POOL_SIZE      BrowserPoolSize     3          (32-bit)
//   BROWSER_PAGE_MAX_USES  BrowserPageMaxUses  100        (32-bit; documents per page)
//   CHROMIUM_PATH          ChromiumPath        empty
//   PDF_TIMEOUT            PDFTimeout          30 seconds (32-bit)
//   MAX_CONTENT_SIZE       MaxContentSize      5242880 bytes (64-bit)
//   ALLOWED_ORIGINS        AllowedOrigins      {"*"}      (split at every comma)
//   SHUTDOWN_DELAY         ShutdownDelay       5 seconds  (32-bit)
//   SHUTDOWN_TIMEOUT       ShutdownTimeout     30 seconds (32-bit)
//   PDF_QUEUE_LIMIT        PDFQueueLimit       0          (32-bit; 0: no limit)
//
// An unset or empty variable means the default. Every field is read even
// after one has failed, and the error names all failed fields in this order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace qp::config {

struct Config {
  std::string ServerPort;
  std::string LogLevel;
  int32_t BrowserPoolSize = 0;
  int32_t BrowserPageMaxUses = 0;
  std::string ChromiumPath;
  int32_t PDFTimeout = 0;  // seconds; 0 or less means no limit
  int64_t MaxContentSize = 0;  // bytes; 0 or less means no limit
  std::vector<std::string> AllowedOrigins;
  // On SIGTERM/SIGINT: seconds the service keeps serving while /readyz
  // already answers 503, then the most seconds received requests get to finish.
  int32_t ShutdownDelay = 0;
  int32_t ShutdownTimeout = 0;
  int32_t PDFQueueLimit = 0;  // documents that may wait for a browser; 0 means no limit
};

// Fills a Config from `lookup` (the process environment unless a test hands
// in its own). Error: "env: parse error on field \"BrowserPoolSize\" of type
// \"int\": parsing \"x\": invalid syntax", one entry per failed field, "; "
// between entries.
Result<Config> LoadConfig(const EnvLookup& lookup = ProcessEnv());

// The names of the variables LoadConfig reads, in the order it reads them,
// found by running it over an empty environment: the settings the README
// and the API reference must describe.
std::vector<std::string> ConfigVariables();

// The minimum log level named by `text`: a level name in any letter case
// (trace, debug, info, warn, error, fatal, panic, disabled), else a decimal
// number from -128 to 127 read as a threshold on the level numbers (trace -1
// ... panic 5, disabled 7), else Info. A number between or beyond the named
// levels acts as the threshold it is: below -1 lets everything through
// (Trace), 6 and above 7 let nothing through (Disabled).
log::Level ParseLogLevel(std::string_view text);

}  // namespace qp::config
