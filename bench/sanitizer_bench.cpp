// Sanitizer throughput on a realistic document and on hostile inputs that
// would expose any rescanning: throughput must stay flat as the size grows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/html_tokenizer.hpp"
#include "pdf/sanitize.hpp"

namespace {

// Deterministic filler of bytes / 3 * 4 base64 characters, the length that many bytes encode to:
// 6000 bytes give 8000 characters, and the same seed always gives the same text, so every run
// benchmarks the same document.
std::string Base64Noise(std::size_t bytes, std::uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes / 3 * 4 + 4);
  for (std::size_t i = 0; i < bytes / 3 * 4; ++i) {
    // A linear congruential step on an unsigned 32-bit state; the overflow wraps modulo 2^32,
    // which is defined for unsigned types.
    seed = seed * 1664525u + 1013904223u;
    // Bits 24 to 29 of the state choose one of the 64 alphabet characters.
    out.push_back(kAlphabet[(seed >> 24) & 63]);
  }
  return out;
}

// About 300 KB: a style sheet, headings and paragraphs with inline markup,
// links of every kind, images (some inline as data URLs, wrapped like mail
// clients wrap them), a long table, lists, code elements, and a sprinkling of
// markup the policy removes.
std::string RealisticDocument() {
  std::string html;
  // The loop stops only after the section that crosses 300 KB, so the text ends somewhat past it;
  // the extra 20 KB is room for that last section.
  html.reserve(320 * 1024);
  html +=
      "<!DOCTYPE html><style>body{font-family:sans-serif}table.report td{padding:2px 4px}"
      ".num{text-align:right}h2>small{color:#666}</style>\n";
  int section = 0;
  while (html.size() < 300 * 1024) {
    ++section;
    html += "<section class=\"chapter\" id=\"s" + std::to_string(section) + "\">";
    html += "<h2 title=\"Section " + std::to_string(section) + "\">Quarterly results <small>(" +
            std::to_string(section) + ")</small></h2>\n";
    for (int p = 0; p < 4; ++p) {
      html +=
          "<p class=\"lead\" style=\"margin:0 0 4px\" onclick=\"track()\">Revenue grew by "
          "<strong>12&nbsp;%</strong> while costs &amp; taxes stayed <em>flat</em>; see the "
          "<a href=\"https://example.com/reports/2024/q" +
          std::to_string(p + 1) +
          "?lang=en&amp;view=full#summary\">full report</a>, the <a href=\"/archive/" +
          std::to_string(section) +
          "\">archive</a> or <a href=\"mailto:investors@example.com\">write to us</a>. "
          "Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC "
          "text, x &lt; y &gt; z, <span data-x=\"1\" lang=\"en\">spans</span>.</p>\n";
    }
    // Every third section carries an inline image whose 8000 base64 characters are split into 106
    // lines, 105 of 76 characters and a last one of 20, each followed by a newline; the section
    // number seeds the noise, so no two images repeat.
    if (section % 3 == 0) {
      html += "<figure><img src=\"data:image/png;base64,";
      std::string body = Base64Noise(6000, section);
      for (std::size_t i = 0; i < body.size(); i += 76) html += body.substr(i, 76) + "\n";
      html += "\" alt=\"Chart\" width=\"320\" height=\"200\"><figcaption>Chart " +
              std::to_string(section) + "</figcaption></figure>\n";
    } else {
      html += "<img src=\"https://cdn.example.com/img/logo|" + std::to_string(section) +
              ".png\" alt=\"Logo\" width=\"64\" onerror=\"x()\">\n";
    }
    html += "<table class=\"report\" width=\"100%\"><thead><tr><th scope=\"col\">Item</th>"
            "<th scope=\"col\">Q1</th><th scope=\"col\">Q2</th></tr></thead><tbody>\n";
    for (int r = 0; r < 25; ++r) {
      html += "<tr><td>Line item " + std::to_string(r) +
              "</td><td class=\"num\" nowrap>1,234.56</td><td class=\"num\" colspan=\"1\" "
              "style=\"color:#080\">7,890.12</td></tr>\n";
    }
    html += "</tbody></table>\n<ul><li>One</li><li value=\"2\">Two <code>x&lt;y</code></li></ul>"
            "<qr-code width=\"3cm\">https://example.com/s/" +
            std::to_string(section) +
            "</qr-code><script>alert('x')</script><!-- note --><font color=red>old</font>"
            "</section>\n";
  }
  return html;
}

void BM_SanitizeDocument(benchmark::State& state) {
  // Built before the timed loop so that only Sanitize calls are measured.
  const qp::pdf::Sanitizer sanitizer = qp::pdf::newSanitizer();
  const std::string html = RealisticDocument();
  for (auto _ : state) {
    std::string out = sanitizer.Sanitize(html);
    benchmark::DoNotOptimize(out);
  }
  // Throughput is counted in input bytes, so the reported rate is comparable across the document
  // and hostile benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(html.size()));
  state.counters["doc_bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_SanitizeDocument)->Unit(benchmark::kMillisecond);

// The tokenizer alone on the same document, so the share of the sanitizer's time spent tokenizing
// can be told apart from the policy's work.
void BM_TokenizeDocument(benchmark::State& state) {
  const std::string html = RealisticDocument();
  for (auto _ : state) {
    qp::HtmlTokenizer tokenizer(html);
    std::size_t tokens = 0;
    while (tokenizer.Next()) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_TokenizeDocument)->Unit(benchmark::kMillisecond);

// Inputs built to make a careless tokenizer rescan: unterminated tags,
// attributes and comments, long reference-like runs, and endless "</s"
// inside a style element.
std::string Hostile(int kind, std::size_t size) {
  std::string unit;
  switch (kind) {
    case 0: unit = "<a "; break;
    case 1: unit = "&ampamp"; break;
    case 2: unit = "<!-- - -- "; break;
    case 3: unit = "</s </st </styl"; break;
    case 4: unit = "<p a='"; break;
    default: unit = "<a b c d e f g h>"; break;
  }
  // Kind 3 is wrapped in an opening style element so its "</s" runs fall inside style content
  // rather than plain markup.
  std::string html = kind == 3 ? "<style>" : "";
  while (html.size() < size) html += unit;
  return html;
}

void BM_SanitizeHostile(benchmark::State& state) {
  const qp::pdf::Sanitizer sanitizer = qp::pdf::newSanitizer();
  const std::string html = Hostile(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) {
    std::string out = sanitizer.Sanitize(html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(html.size()));
}
// Six kinds at 64 KiB and 1 MiB, twelve runs; with flat throughput each 1 MiB run takes about
// sixteen times its 64 KiB run, and a clearly larger factor points to rescanning.
BENCHMARK(BM_SanitizeHostile)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64 << 10, 1 << 20}})
    ->ArgNames({"kind", "bytes"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
