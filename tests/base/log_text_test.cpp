/*
 * Tests the structured logger and the text helpers behind its fields. CapturedLog sends each
 * emitted line into a string for the length of one test, so a chain of field calls ending in Msg
 * can be matched as exact text. The remaining tests call FormatMillis, FormatFloat and Quote
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "base/log.hpp"
#include "base/text.hpp"

namespace qp {
namespace {

// Routes log lines into out with colour off and level Info, so the text is plain and Info lines
// pass. The sink lambda holds this, so the destructor must clear the sink before out goes away.
struct CapturedLog {
  std::string out;
  CapturedLog() {
    log::SetColor(false);
    log::SetLevel(log::Level::Info);
    log::SetSink([this](std::string_view l) { out.append(l); });
  }
  ~CapturedLog() {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
  }
};

TEST(Log, LineFormatErrorFirstThenFieldsByName) {
  CapturedLog cap;
  log::Error()
      .Str("source", "127.0.0.1:5000")
      .Int("input_size_bytes", 12)
      .Bool("success", false)
      .Dur("duration", std::chrono::microseconds(12500))
      .Str("path", "a b")
      .Err(Error("boom \"x\""))
      .Msg("PDF Generation Finished");
  // Groups 1 and 2 are the hour and AM/PM of a 12-hour clock, then the ERR level tag and the
  // message; group 3 captures all the field text up to the newline.
  std::regex re(R"(^(1[0-2]|[1-9]):[0-5][0-9](AM|PM) ERR PDF Generation Finished (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cap.out, m, re)) << cap.out;
  // The error comes first, then the other fields sorted by name. The 12500 µs duration prints as
  // 12.5 ms. path and the error are quoted because they hold a blank or a quote, with inner quotes
  // escaped; source has neither and stays bare.
  EXPECT_EQ(m[3].str(),
            "error=\"boom \\\"x\\\"\" duration=12.5 input_size_bytes=12 path=\"a b\" "
            "source=127.0.0.1:5000 success=false");
}

TEST(Log, LevelFilterAndColours) {
  CapturedLog cap;
  log::SetLevel(log::Level::Warn);
  log::Info().Msg("hidden");
  EXPECT_EQ(cap.out, "");
  log::SetColor(true);
  log::Warn().Str("k", "v").Err("bad").Msg("Shown");
  EXPECT_NE(cap.out.find("\x1b[33mWRN\x1b[0m"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("\x1b[1mShown\x1b[0m"), std::string::npos);
  EXPECT_NE(cap.out.find("\x1b[36merror=\x1b[0m\x1b[31mbad\x1b[0m"), std::string::npos);
  EXPECT_NE(cap.out.find("\x1b[36mk=\x1b[0mv"), std::string::npos);
}

// EXPECT_EXIT runs the block in a child process, so the Disabled level set there leaves the parent
// untouched; Fatal must still end that child with code 1.
TEST(Log, FatalExitsEvenWhenHidden) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::Level::Disabled);
        log::Fatal().Msg("gone");
      },
      testing::ExitedWithCode(1), "");
}

TEST(Log, MillisHaveOnlyNeededDigits) {
  using namespace std::chrono;
  // Values are in milliseconds with trailing zeros dropped: 12500 µs gives 12.5, 1234567891 ns
  // gives 1234.567891, and one nanosecond gives 0.000001.
  EXPECT_EQ(log::FormatMillis(milliseconds(3)), "3");
  EXPECT_EQ(log::FormatMillis(microseconds(12500)), "12.5");
  EXPECT_EQ(log::FormatMillis(nanoseconds(1)), "0.000001");
  EXPECT_EQ(log::FormatMillis(nanoseconds(1234567891)), "1234.567891");
}

TEST(Text, FormatFloatShortestWithExponentOutsideSixDigits) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},           {1e6, "1e+06"},       {999999, "999999"},   {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},   {8.27, "8.27"},       {100 / 25.4, "3.937007874015748"},
      {-2.5, "-2.5"},     {1e21, "1e+21"},      {0.1 + 0.2, "0.30000000000000004"},
      {NAN, "NaN"},       {INFINITY, "+Inf"},   {-INFINITY, "-Inf"},  {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(Text, QuoteEscapesControlsAndStrayBytes) {
  // Quotes, backslashes and named controls get backslash escapes, other control bytes and bytes
  // outside valid UTF-8 become \x escapes, and valid multibyte characters such as the euro sign
  // are kept.
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(Quote("€"), "\"€\"");
}

}  // namespace
}  // namespace qp
