/*
 * Tests how environment variables become typed configuration fields, using lookups built from a
 * fixed map instead of the real environment. Unset and empty variables both yield defaults, and
 * strings are kept exactly as given. Integers are parsed strictly in base 10 within the field's
 * bit width, and every failing field is reported in one error, in field order. ParseInt, the
 * process environment lookup and the log level selection by name or number are covered as well.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/env.hpp"
#include "config/config.hpp"

namespace qp::config {
namespace {

// An environment made of the given variables only.
EnvLookup Env(std::map<std::string, std::string, std::less<>> vars) {
  // The lambda owns the map. Because of std::less<>, find takes the string_view directly, and
  // names are matched case-sensitively.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, DefaultsWhenUnsetOrEmpty) {
  // Both lookups, one with nothing set and one with every variable set to an empty string, must
  // give the same defaults.
  for (auto lookup : {Env({}), Env({{"SERVER_PORT", ""},
                                    {"LOG_LEVEL", ""},
                                    {"BROWSER_POOL_SIZE", ""},
                                    {"BROWSER_PAGE_MAX_USES", ""},
                                    {"CHROMIUM_PATH", ""},
                                    {"PDF_TIMEOUT", ""},
                                    {"MAX_CONTENT_SIZE", ""},
                                    {"ALLOWED_ORIGINS", ""},
                                    {"SHUTDOWN_DELAY", ""},
                                    {"SHUTDOWN_TIMEOUT", ""},
                                    {"PDF_QUEUE_LIMIT", ""}})}) {
    Result<Config> cfg = LoadConfig(lookup);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->ServerPort, "9813");
    EXPECT_EQ(cfg->LogLevel, "info");
    EXPECT_EQ(cfg->BrowserPoolSize, 3);
    EXPECT_EQ(cfg->BrowserPageMaxUses, 100);
    EXPECT_EQ(cfg->ChromiumPath, "");
    EXPECT_EQ(cfg->PDFTimeout, 30);
    EXPECT_EQ(cfg->MaxContentSize, 5242880);
    EXPECT_EQ(cfg->AllowedOrigins, std::vector<std::string>{"*"});
    EXPECT_EQ(cfg->ShutdownDelay, 5);
    EXPECT_EQ(cfg->ShutdownTimeout, 30);
    EXPECT_EQ(cfg->PDFQueueLimit, 0);
  }
}

// Nothing is trimmed, case-folded or range-checked. This covers the leading space in SERVER_PORT,
// the trailing space in CHROMIUM_PATH, INT32_MIN for the pool size and a leading plus. The
// lowercase server_port is a different variable and is ignored.
TEST(Config, ValuesAreTakenAsGiven) {
  Result<Config> cfg = LoadConfig(Env({{"SERVER_PORT", " 8080"},
                                       {"LOG_LEVEL", "WARN"},
                                       {"BROWSER_POOL_SIZE", "-2147483648"},
                                       {"BROWSER_PAGE_MAX_USES", "0"},
                                       {"CHROMIUM_PATH", "/usr/bin/chromium "},
                                       {"PDF_TIMEOUT", "+2147483647"},
                                       {"MAX_CONTENT_SIZE", "2147483648"},
                                       {"ALLOWED_ORIGINS", "https://a.example, https://b.example,,"},
                                       {"SHUTDOWN_DELAY", "0"},
                                       {"SHUTDOWN_TIMEOUT", "-1"},
                                       {"PDF_QUEUE_LIMIT", "12"},
                                       {"server_port", "1"}}));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->ShutdownDelay, 0);
  EXPECT_EQ(cfg->ShutdownTimeout, -1);  // refused by the service, not by the reader
  EXPECT_EQ(cfg->PDFQueueLimit, 12);
  EXPECT_EQ(cfg->ServerPort, " 8080");
  EXPECT_EQ(cfg->LogLevel, "WARN");
  // -2147483647 - 1 spells INT32_MIN, because the literal 2147483648 does not fit in an int.
  EXPECT_EQ(cfg->BrowserPoolSize, -2147483647 - 1);
  EXPECT_EQ(cfg->BrowserPageMaxUses, 0) << "refused by the server at start, not here";
  EXPECT_EQ(cfg->ChromiumPath, "/usr/bin/chromium ");
  EXPECT_EQ(cfg->PDFTimeout, 2147483647);
  // MaxContentSize is 64-bit, so 2147483648 fits here, while the same text is out of range for an
  // int field.
  EXPECT_EQ(cfg->MaxContentSize, 2147483648);
  EXPECT_EQ(cfg->AllowedOrigins,
            (std::vector<std::string>{"https://a.example", " https://b.example", "", ""}));
}

// Each message names the struct field and its type. Text with a decimal point, surrounding
// whitespace, hex, a lone sign, underscores or an exponent is invalid syntax. Values beyond 32
// bits, or beyond 64 bits for MaxContentSize, are out of range.
TEST(Config, IntegerFieldErrors) {
  struct Case {
    const char* var;
    const char* value;
    const char* want;
  } cases[] = {
      {"BROWSER_POOL_SIZE", "2.5",
       "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \"2.5\": invalid syntax"},
      {"BROWSER_POOL_SIZE", " 3",
       "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \" 3\": invalid syntax"},
      {"BROWSER_POOL_SIZE", "0x10",
       "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \"0x10\": invalid syntax"},
      {"BROWSER_POOL_SIZE", "-",
       "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \"-\": invalid syntax"},
      {"BROWSER_POOL_SIZE", "1_000",
       "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \"1_000\": invalid syntax"},
      {"BROWSER_PAGE_MAX_USES", "1e3",
       "env: parse error on field \"BrowserPageMaxUses\" of type \"int\": parsing \"1e3\": invalid syntax"},
      {"PDF_TIMEOUT", "2147483648",
       "env: parse error on field \"PDFTimeout\" of type \"int\": parsing \"2147483648\": value out of range"},
      {"PDF_TIMEOUT", "-2147483649",
       "env: parse error on field \"PDFTimeout\" of type \"int\": parsing \"-2147483649\": value out of range"},
      {"PDF_TIMEOUT", "3\n",
       "env: parse error on field \"PDFTimeout\" of type \"int\": parsing \"3\\n\": invalid syntax"},
      {"SHUTDOWN_DELAY", "5s",
       "env: parse error on field \"ShutdownDelay\" of type \"int\": parsing \"5s\": invalid syntax"},
      {"SHUTDOWN_TIMEOUT", "2147483648",
       "env: parse error on field \"ShutdownTimeout\" of type \"int\": parsing \"2147483648\": value out of range"},
      {"PDF_QUEUE_LIMIT", "ten",
       "env: parse error on field \"PDFQueueLimit\" of type \"int\": parsing \"ten\": invalid syntax"},
      {"MAX_CONTENT_SIZE", "9223372036854775808",
       "env: parse error on field \"MaxContentSize\" of type \"int64\": parsing \"9223372036854775808\": "
       "value out of range"},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = LoadConfig(Env({{c.var, c.value}}));
    ASSERT_FALSE(cfg) << c.var << "=" << c.value;
    EXPECT_EQ(cfg.error().text(), c.want);
  }
}

TEST(Config, EveryFailedFieldIsNamedInOrder) {
  // The variables are given in a different order, but the errors follow field order. They are
  // joined by "; " under a single "env: " prefix.
  Result<Config> cfg = LoadConfig(Env({{"MAX_CONTENT_SIZE", "5MB"},
                                       {"BROWSER_PAGE_MAX_USES", "-"},
                                       {"BROWSER_POOL_SIZE", "three"},
                                       {"PDF_TIMEOUT", "99999999999"}}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "env: parse error on field \"BrowserPoolSize\" of type \"int\": parsing \"three\": invalid syntax; "
            "parse error on field \"BrowserPageMaxUses\" of type \"int\": parsing \"-\": invalid syntax; "
            "parse error on field \"PDFTimeout\" of type \"int\": parsing \"99999999999\": value out of range; "
            "parse error on field \"MaxContentSize\" of type \"int64\": parsing \"5MB\": invalid syntax");
}

// bits sets the signed range, so 8 bits allows -128 to 127 and 128 or -129 report ErrOutOfRange.
// "-0" is 0, and leading zeros are decimal, not octal: "0007" is 7.
TEST(Config, ParseIntLimitsAndSentinels) {
  struct Case {
    const char* text;
    int bits;
    bool ok;
    int64_t want;
  } cases[] = {
      {"127", 8, true, 127},
      {"-128", 8, true, -128},
      {"128", 8, false, 0},
      {"-129", 8, false, 0},
      {"9223372036854775807", 64, true, INT64_MAX},
      {"-9223372036854775808", 64, true, INT64_MIN},
      {"-0", 32, true, 0},
      {"0007", 32, true, 7},
  };
  for (const Case& c : cases) {
    Result<int64_t> v = ParseInt(c.text, c.bits);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
    } else {
      EXPECT_TRUE(Is(v.error(), ErrOutOfRange())) << c.text;
    }
  }
  // The whole text is checked before its size: a long run of digits with a
  // stray letter is a syntax error.
  Result<int64_t> v = ParseInt("99999999999999999999x", 64);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrInvalidSyntax()));
  EXPECT_EQ(v.error().text(), "parsing \"99999999999999999999x\": invalid syntax");
}

// ProcessEnv reads the live process environment. A set variable gives its value and an unset one
// gives nullopt.
TEST(Config, ProcessEnvironmentIsRead) {
  ASSERT_EQ(setenv("QP_CONFIG_TEST_VAR", "x", 1), 0);
  EnvLookup env = ProcessEnv();
  EXPECT_EQ(env("QP_CONFIG_TEST_VAR"), std::optional<std::string>("x"));
  EXPECT_EQ(env("QP_CONFIG_TEST_UNSET"), std::nullopt);
  unsetenv("QP_CONFIG_TEST_VAR");
}

// Names match without regard to case. The numbers -1, 0, 2, 3 and 7 give Trace, Debug, Warn, Error
// and Disabled. Numbers from -128 to -2 become Trace and 6 to 127 become Disabled. Anything
// outside -128..127 and any text that is not an exact name gives Info, including a leading space,
// "2.0" and "warning".
TEST(LogLevel, Selection) {
  using log::Level;
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"trace", Level::Trace},   {"DEBUG", Level::Debug},   {"Info", Level::Info},
      {"WARN", Level::Warn},     {"error", Level::Error},   {"fatal", Level::Fatal},
      {"Panic", Level::Panic},   {"disabled", Level::Disabled},
      {"2", Level::Warn},        {"-1", Level::Trace},      {"0", Level::Debug},
      {"+3", Level::Error},      {"7", Level::Disabled},
      // Numbers that name no level act as thresholds.
      {"-2", Level::Trace},      {"-128", Level::Trace},    {"6", Level::Disabled},
      {"127", Level::Disabled},
      // Anything else is info.
      {"verbose", Level::Info},  {"300", Level::Info},      {"-129", Level::Info},
      {"", Level::Info},         {" warn", Level::Info},    {"2.0", Level::Info},
      {"warning", Level::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLogLevel(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qp::config
