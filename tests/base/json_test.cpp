/*
 * Tests the JSON layer built on Boost.JSON. On the reading side, ParseFirstValue stops after one
 * value and ParseWholeValue refuses anything after it. Both read every number, integers included,
 * as a correctly rounded double and refuse overflow unless ParseJson is told to allow it. They
 * also cap nesting at kMaxJsonDepth, replace invalid UTF-8 and lone surrogate escapes with U+FFFD,
 * and keep the last of any repeated key. On the writing side, the tests check escaping, shortest
 * number form and key order, and that output parses back to the same value.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace qp {
namespace {

namespace bj = boost::json;

// The first value in compact form, or "error".
std::string First(std::string_view text) {
  auto v = ParseFirstValue(text);
  if (!v) return "error";
  std::string out;
  AppendJson(out, *v);
  return out;
}

// Works the same way as First, but the whole text must be exactly one value.
std::string Whole(std::string_view text) {
  auto v = ParseWholeValue(text);
  if (!v) return "error";
  std::string out;
  AppendJson(out, *v);
  return out;
}

TEST(JsonRead, FirstValueIgnoresWhatFollowsWholeValueRefusesIt) {
  struct Case {
    std::string_view text;
    std::string_view first;
    std::string_view whole;
  };
  // Trailing JSON white space is allowed but trailing content is not. "01" shows the difference:
  // First reads "0" and stops, while Whole fails on the leading-zero digit that follows.
  const Case cases[] = {
      {"{\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
      {" \t\r\n{\"a\":1} \t\r\n", "{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1}{\"a\":2}", "{\"a\":1}", "error"},
      {"{\"a\":1} garbage \x01\xff", "{\"a\":1}", "error"},
      {"[1,2]]", "[1,2]", "error"},
      {"{\"a\":1}\f", "{\"a\":1}", "error"},  // form feed is no JSON white space
      {"123", "123", "123"},
      {"123 x", "123", "error"},
      {"", "error", "error"},
      {"   ", "error", "error"},
      {"{\"a\":", "error", "error"},
      {"{\"a\":1,}", "error", "error"},
      {"[1,]", "error", "error"},
      {"// note\n{}", "error", "error"},
      {"{'a':1}", "error", "error"},
      {"nul", "error", "error"},
      {"01", "0", "error"},
      {"\"tab\there\"", "error", "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(First(c.text), c.first) << c.text;
    EXPECT_EQ(Whole(c.text), c.whole) << c.text;
  }
}

TEST(JsonRead, ErrorsAreShortTexts) {
  // Offset 5 is the '1', which stands where ':' was expected (0 '{', 1 '"', 2 'a', 3 '"', 4 space,
  // 5 '1').
  auto v = ParseWholeValue("{\"a\" 1}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "malformed JSON: syntax error at offset 5");
  EXPECT_EQ(ParseFirstValue("").error().text(), "malformed JSON: unexpected end of input");
  // Offset 2 is where the second value starts, after the skipped space.
  EXPECT_EQ(ParseWholeValue("1 2").error().text(), "malformed JSON: data after the value at offset 2");
}

TEST(JsonRead, NumbersAreCorrectlyRoundedDoubles) {
  // Literals that a fast but inexact conversion gets wrong by one unit in the last place.
  const char* literals[] = {"3.156234e-80", "-1.993490805101165e+189", "1.09709017411187e+59",
                            "2.2250738585072011e-308", "8.988465674311579e+307", "0.1",
                            "9007199254740993", "18446744073709551617", "-9223372036854775809",
                            "1e-400", "4.9e-324", "1.7976931348623157e308"};
  for (const char* lit : literals) {
    auto v = ParseWholeValue(lit);
    ASSERT_TRUE(v) << lit;
    ASSERT_TRUE(v->is_double()) << lit;
    double want = 0;
    // std::from_chars gives the correctly rounded reference; for example, 9007199254740993
    // (2^53+1) must round to 2^53. Its out-of-range result for 1e-400 is replaced by zero, which
    // the parser must return.
    auto r = std::from_chars(lit, lit + std::strlen(lit), want);
    if (r.ec == std::errc::result_out_of_range) want = 0;  // underflow reads as zero
    EXPECT_EQ(v->get_double(), want) << lit;
  }
  // Integers are doubles too.
  auto three = ParseWholeValue("[3,-7,0]");
  ASSERT_TRUE(three);
  for (const auto& e : three->get_array()) EXPECT_TRUE(e.is_double());
  auto neg_zero = ParseWholeValue("-0");
  ASSERT_TRUE(neg_zero);
  // Negative zero keeps its sign bit.
  EXPECT_TRUE(std::signbit(neg_zero->get_double()));
}

TEST(JsonRead, NumbersBeyondDoubleAreRefused) {
  for (const char* text : {"1e400", "-1e400", "[1, 1.8e308]", "{\"a\":{\"b\":1e99999999999999999999}}",
                           "1797693134862315799999999999999999999999999999999999999999999999999999999999999999999"
                           "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
                           "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
                           "99999999999999999999999999999999999999999999999999999999999999999999999999999"}) {
    // Overflow is refused wherever the number sits, at top level or deep inside containers, and
    // for a long plain digit string.
    auto v = ParseFirstValue(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().text().find("number out of range"), std::string::npos) << v.error().text();
  }
  // With allow_overflow, out-of-range numbers become signed infinities instead of errors.
  auto kept = ParseJson("[1e400,-1e400]", JsonReadOptions{.allow_overflow = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get_array()[0].get_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(kept->get_array()[1].get_double(), -std::numeric_limits<double>::infinity());
}

std::string Nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonRead, DeepNestingUpToTheLimitOnly) {
  // Exactly kMaxJsonDepth nested arrays parse, and walking down the first elements counts the same
  // depth back.
  auto ok = ParseWholeValue(Nested(kMaxJsonDepth, "1"));
  ASSERT_TRUE(ok);
  const bj::value* p = &*ok;
  size_t depth = 0;
  while (p->is_array()) {
    p = &p->get_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxJsonDepth);

  // Nested objects count toward the same limit.
  std::string objects;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "null" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(ParseWholeValue(objects));

  // One level more than the limit fails.
  EXPECT_FALSE(ParseWholeValue(Nested(kMaxJsonDepth + 1)));
  // Hostile depths fail cleanly, closed or not.
  for (const std::string& text : {Nested(100000), std::string(100000, '['), Nested(1000000)}) {
    auto v = ParseFirstValue(text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().text().find("nesting deeper than"), std::string::npos) << v.error().text();
  }
}

TEST(JsonRead, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view raw;   // string content as sent
    std::string_view want;  // content after reading
  };
  const std::string_view R = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                             // truncated: one maximal subpart
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The raw bytes go into both a key and a value, and both parsers must repair them the same
    // way.
    std::string text = "{\"" + std::string(c.raw) + "\":\"" + std::string(c.raw) + "\"}";
    for (auto v : {ParseFirstValue(text), ParseWholeValue(text)}) {
      ASSERT_TRUE(v) << text;
      const auto& obj = v->get_object();
      ASSERT_EQ(obj.size(), 1u);
      EXPECT_EQ(std::string_view(obj.begin()->key()), c.want);
      EXPECT_EQ(std::string_view(obj.begin()->value().get_string()), c.want);
    }
    // ToValidUtf8 alone must give the same replacement as the parsers.
    EXPECT_EQ(ToValidUtf8(c.raw), c.want);
  }
  // A long string whose only fault sits far from the start.
  std::string long_text = std::string(1000, 'x') + "\xFF";
  // The fault sits at byte 1000, after a long valid run, and only that byte is replaced.
  EXPECT_EQ(ToValidUtf8(long_text), std::string(1000, 'x') + std::string(R));
  EXPECT_FALSE(IsValidUtf8(long_text));
}

TEST(JsonRead, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBD" "x"},
      {R"("\uD800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"({"\udfff":1})", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto v = ParseWholeValue(c.text);
    ASSERT_TRUE(v) << c.text;
    if (v->is_object()) {
      EXPECT_EQ(std::string_view(v->get_object().begin()->key()), c.want) << c.text;
    } else {
      EXPECT_EQ(std::string_view(v->get_string()), c.want) << c.text;
    }
  }
  // Still malformed for other reasons.
  EXPECT_FALSE(ParseWholeValue(R"("\ud800)"));
  EXPECT_FALSE(ParseWholeValue(R"("\ud800" x)"));
}

TEST(JsonRead, RepeatedKeyKeepsLaterValueAtLaterPlace) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"x":0,"a":1,"b":2,"a":3,"b":4,"c":5})", R"({"x":0,"a":3,"b":4,"c":5})"},
      {R"({"a":{"k":1},"a":{"j":2}})", R"({"a":{"j":2}})"},
      {R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
  };
  // The later value replaces the earlier one and moves to the later position; keys that differ
  // only in case are distinct.
  for (const Case& c : cases) EXPECT_EQ(Whole(c.text), c.want) << c.text;
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xE2\x82", R"("a\ufffdb\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Every escape reads back (with invalid bytes replaced).
    auto back = ParseWholeValue(out);
    ASSERT_TRUE(back) << out;
    // The read-back is compared with the repaired input, since invalid bytes were replaced on
    // writing.
    EXPECT_EQ(std::string_view(back->get_string()), ToValidUtf8(c.in));
  }
}

// The DevTools messages carry whole documents through this writer: every
// byte must read back exactly, wherever it falls within the 16-byte blocks
// the writer scans at a time.
TEST(JsonWrite, PlainStringsReadBackExactly) {
  const std::string specials = std::string("\"\\\n\r\t\x01\x1f", 7) + std::string(1, '\0');
  std::vector<std::string> inputs = {"", "plain", "<p>&amp;</p>", "caf\xC3\xA9", std::string("\x7f\x80\xff", 3)};
  for (char special : specials) {
    // In the 41-byte string these positions fall at the start, on either side of each 16-byte
    // boundary, and on the last byte.
    for (size_t at : {0, 1, 15, 16, 17, 31, 32, 40}) {
      std::string s(41, 'x');
      s[at] = special;
      inputs.push_back(s);
    }
  }
  for (const std::string& in : inputs) {
    std::string out = "[";
    AppendPlainJsonString(out, in);
    out += "]";
    std::error_code ec;
    bj::parse_options raw;
    raw.allow_invalid_utf8 = true;  // bytes pass through as they are, valid or not
    // Invalid UTF-8 must be allowed here because the plain writer passes bytes such as \x80\xff
    // through unchanged.
    bj::value back = bj::parse(out, ec, {}, raw);
    ASSERT_FALSE(ec) << out;
    EXPECT_EQ(std::string_view(back.as_array()[0].as_string()), in) << out;
  }
  std::string out;
  AppendPlainJsonString(out, std::string_view("a\"\x01<", 4));
  // The plain writer escapes quotes and control bytes but leaves '<' as it is, unlike
  // AppendJsonString.
  EXPECT_EQ(out, R"("a\"\u0001<")");
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    double v;
    std::string_view out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonNumber(out, c.v);
    // Exponent form starts at 1e21 for large values and at 1e-7 for small ones, and non-finite
    // values are written as null.
    EXPECT_EQ(out, c.out);
  }
  std::string ints;
  // Values stored as integers are written exactly, even beyond 2^53 and at the uint64 maximum.
  AppendJson(ints, bj::value{bj::value(std::int64_t{-9007199254740993}), bj::value(std::uint64_t{18446744073709551615u})});
  EXPECT_EQ(ints, "[-9007199254740993,18446744073709551615]");
}

TEST(JsonWrite, EveryFiniteDoubleReadsBackExactly) {
  // The fixed seed makes the run repeatable. Random bit patterns reach subnormals and extreme
  // exponents, and infinities and NaN are skipped because they are written as null.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    AppendJsonNumber(out, d);
    auto back = ParseWholeValue(out);
    ASSERT_TRUE(back) << out;
    ASSERT_EQ(back->get_double(), d) << out;
  }
}

TEST(JsonWrite, CompactKeepsOrderAndEndsWithLineFeed) {
  bj::object err;
  err["error"] = "Bad Request";
  err["message"] = "a <b> & c";
  EXPECT_EQ(WriteJson(err), "{\"error\":\"Bad Request\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}\n");

  auto v = ParseWholeValue(R"({"z":1,"a":{"y":[true,false,null],"b":"x"},"m":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteJson(*v), "{\"z\":1,\"a\":{\"y\":[true,false,null],\"b\":\"x\"},\"m\":[]}\n");
  // sort_keys orders keys at every level, not just at the top.
  EXPECT_EQ(WriteJson(*v, {.sort_keys = true}), "{\"a\":{\"b\":\"x\",\"y\":[true,false,null]},\"m\":[],\"z\":1}\n");
}

TEST(JsonWrite, IndentedSortsKeysAndHasNoFinalLineFeed) {
  auto v = ParseWholeValue(
      R"({"https://b.example/x.png":"data:image/png;base64,AA==","https://a.example/<y>":"data:,&",)"
      R"("nested":{"list":[1,{},[]],"empty":{}},"\u00e9":true,"B":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteIndentedJson(*v),
            "{\n"
            "  \"B\": null,\n"
            "  \"https://a.example/\\u003cy\\u003e\": \"data:,\\u0026\",\n"
            "  \"https://b.example/x.png\": \"data:image/png;base64,AA==\",\n"
            "  \"nested\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {},\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"\xC3\xA9\": true\n"
            "}");
  EXPECT_EQ(WriteIndentedJson(bj::object()), "{}");
}

TEST(JsonWrite, DeepValueWritesAndReadsBack) {
  auto v = ParseWholeValue(Nested(kMaxJsonDepth, "\"<\""));
  ASSERT_TRUE(v);
  std::string out = WriteJson(*v);
  // A value at the full depth limit writes without trouble, with '<' escaped, and its indented
  // form parses again.
  EXPECT_EQ(out, Nested(kMaxJsonDepth, "\"\\u003c\"") + "\n");
  EXPECT_TRUE(ParseWholeValue(WriteIndentedJson(*v)));
}

}  // namespace
}  // namespace qp
