// Documents through the generator: the library's own work per document (no
// browser: building the document, the DevTools message that carries it, and
// decoding the PDF that comes back), and whole documents on one warm browser.
//
//   build/bench/generate_bench                       all of it
//   build/bench/generate_bench --benchmark_filter='Library|Message|Answer'   no browser
//   build/bench/generate_bench --benchmark_filter='Warm|SetContent'   what the icons sheet costs
//
// The browser benchmarks run with the whole icons sheet in every document
// (sheet:0) and with only the part the document uses (sheet:1), for a
// document with an icon (icon:1) and without (icon:0).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json/parse.hpp>
#include <random>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/memory.hpp"
#include "base/runtime.hpp"
#include "cdp/browser.hpp"
#include "cdp/finder.hpp"
#include "cdp/page.hpp"
#include "pdf/component_processor.hpp"
#include "pdf/generator.hpp"
#include "pdf/pool.hpp"
#include "pdf/sanitize.hpp"
#include "pdf/template.hpp"
#include "proc_cpu.hpp"

namespace {

using namespace qp;

// A realistic invoice-like body of about `bytes` bytes: headings, paragraphs,
// a long table with classes and styles, links and an icon.
std::string Document(size_t bytes, bool icon = true) {
  std::string html = std::string("<h1 class=\"mb-3\">Invoice {{.Header.Title}}</h1><p>Dear customer, <a href=\"https://example.com/x\">"
                     "terms</a>") + (icon ? " <i class=\"bi bi-check\"></i>" : "") +
                     "</p><table class=\"table\"><thead><tr><th>Item</th>"
                     "<th class=\"text-end\">Qty</th><th class=\"text-end\">Price</th></tr></thead><tbody>";
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<tr><td style=\"color:#333\">Article number " + std::to_string(i) +
            " with a longer description &amp; details</td><td class=\"text-end\">" + std::to_string(i % 7 + 1) +
            "</td><td class=\"text-end fw-bold\">" + std::to_string(i * 3) + ".50 &euro;</td></tr>";
  }
  html += "</tbody></table><p class=\"text-muted\">Thank you.</p>";
  return html;
}

// What Generate does before it borrows a browser: sanitize, fill the
// template and its placeholders, process inline elements.
void BM_LibraryWork300KB(benchmark::State& state) {
  static const pdf::Sanitizer sanitizer = pdf::newSanitizer();
  auto templates = *pdf::NewTemplateBuilder("/nonexistent", "/nonexistent");
  const std::string doc = Document(300 * 1024);
  for (auto _ : state) {
    std::string clean = sanitizer.Sanitize(doc);
    if (pdf::MayNeedComponentProcessing(clean, nullptr)) clean = *pdf::ProcessComponentsWith(clean, nullptr);
    pdf::TemplateData data;
    data.Locale = "en-US";
    data.Content = std::move(clean);
    data.Header.Title = "2025-001";
    data.Labels = {"Page", "of"};
    auto html = templates->BuildHTML(std::move(data));
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LibraryWork300KB)->Unit(benchmark::kMillisecond);

// The rest of the library's part: the finished document (body, styles and the
// icons sheet) written into the DevTools message that carries it.
void BM_ContentMessage300KB(benchmark::State& state) {
  static const pdf::Sanitizer sanitizer = pdf::newSanitizer();
  auto templates = *pdf::NewTemplateBuilder("/nonexistent", "/nonexistent");
  pdf::TemplateData data;
  data.Locale = "en-US";
  data.Content = sanitizer.Sanitize(Document(300 * 1024));
  const std::string html = *templates->BuildHTML(std::move(data));
  for (auto _ : state) {
    std::string text = "{\"frameId\":\"0123456789ABCDEF0123456789ABCDEF\",\"html\":";
    AppendPlainJsonString(text, html);
    text += "}";
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ContentMessage300KB)->Unit(benchmark::kMillisecond);

// And the way back: the IO.read answer carrying the PDF (a 400 KB one here,
// what a 300 KB body of this kind prints to) parsed and decoded.
void BM_PdfAnswer400KB(benchmark::State& state) {
  std::string pdf(400 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : pdf) c = static_cast<char>(random());
  const std::string message =
      "{\"id\":41,\"result\":{\"base64Encoded\":true,\"data\":\"" + Base64Encode(pdf) + "\",\"eof\":true},"
      "\"sessionId\":\"0123456789ABCDEF0123456789ABCDEF\"}";
  boost::json::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  for (auto _ : state) {
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(message, ec, {}, options);
    std::string out;
    auto decoded = Base64DecodeAppend(answer.at("result").at("data").get_string(), out);
    if (ec || !decoded || out.size() != pdf.size()) {
      state.SkipWithError("the answer did not decode");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_PdfAnswer400KB)->Unit(benchmark::kMillisecond);

pdf::IconSheetUse SheetUse(int64_t arg) {
  return arg == 0 ? pdf::IconSheetUse::kWhole : pdf::IconSheetUse::kWhatTheDocumentUses;
}

// Whole documents, one after another, on one warm browser.
void BM_GenerateOneWarmBrowser(benchmark::State& state) {
  Runtime rt;
  auto pool = rt.Run(pdf::NewBrowserPool(rt, 1, ""));
  if (!pool) {
    state.SkipWithError(pool.error().text().c_str());
    return;
  }
  auto templates = *pdf::TemplateBuilder::New("/nonexistent", "/nonexistent", SheetUse(state.range(0)));
  auto generator = pdf::NewGenerator(*pool, templates, nullptr, nullptr);
  pdf::GenerateRequest req;
  req.HTML = Document(20 * 1024, state.range(1) != 0);  // about two pages
  req.Locale = "en-US";
  req.Header.Title = "Invoice";
  req.Footer.ShowPageNumbers = true;
  std::vector<double> latencies;
  const double tree_start = TreeCpuMs(::getpid()), self_start = SelfCpuMs();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto pdf = rt.Run(generator->Generate(Context().WithTimeout(std::chrono::seconds(30)), req));
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!pdf) {
      state.SkipWithError(pdf.error().text().c_str());
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) state.counters["p50_ms"] = latencies[latencies.size() / 2];
  // The browser's CPU time per document: everything below this process.
  if (state.iterations() > 0) {
    state.counters["browser_cpu_ms"] =
        ((TreeCpuMs(::getpid()) - tree_start) - (SelfCpuMs() - self_start)) / static_cast<double>(state.iterations());
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  rt.Run((*pool)->Close());
}
BENCHMARK(BM_GenerateOneWarmBrowser)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"sheet", "icon"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);

// The built document set into one page again and again, up to its load:
// the part of a document's time that grows with the size of its styles.
// p50_ms up to the load, set_p50_ms for Page.setDocumentContent alone, and
// cpu_ms the browser's CPU time per document (mean).
void BM_SetContentOnePage(benchmark::State& state) {
  Runtime rt;
  cdp::LaunchOptions opts;
  opts.executable = cdp::FindBrowser().value_or("/usr/bin/chromium");
  opts.flags = pdf::PoolFlags();
  auto launched = rt.Run(cdp::Browser::Launch(rt, std::move(opts)));
  if (!launched) {
    state.SkipWithError(launched.error().text().c_str());
    return;
  }
  std::shared_ptr<cdp::Browser> browser = *launched;
  static const pdf::Sanitizer sanitizer = pdf::newSanitizer();
  auto templates = *pdf::TemplateBuilder::New("/nonexistent", "/nonexistent", SheetUse(state.range(0)));
  pdf::TemplateData data;
  data.Locale = "en-US";
  data.Content = sanitizer.Sanitize(Document(20 * 1024, state.range(1) != 0));
  const std::string html = *templates->BuildHTML(std::move(data));
  auto page = rt.Run(browser->NewPage(Context().WithTimeout(std::chrono::seconds(30))));
  if (!page) {
    state.SkipWithError(page.error().text().c_str());
    rt.Run(browser->Close());
    return;
  }
  std::vector<double> times, set_times;
  const double cpu_start = TreeCpuMs(browser->Pid());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = rt.Run([&]() -> boost::asio::awaitable<Result<void>> {
      Context ctx = Context().WithTimeout(std::chrono::seconds(30));
      if (auto set = co_await page->SetDocumentContent(html, ctx); !set) co_return set.error();
      set_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      co_return co_await page->WaitLoad(ctx);
    }());
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  std::sort(times.begin(), times.end());
  std::sort(set_times.begin(), set_times.end());
  if (!times.empty()) state.counters["p50_ms"] = times[times.size() / 2];
  if (!set_times.empty()) state.counters["set_p50_ms"] = set_times[set_times.size() / 2];
  // The browser's CPU time (all its processes) per document: steadier than
  // wall time on a busy machine.
  if (state.iterations() > 0) {
    state.counters["cpu_ms"] = (TreeCpuMs(browser->Pid()) - cpu_start) / static_cast<double>(state.iterations());
  }
  state.counters["doc_kb"] = static_cast<double>(html.size()) / 1024;
  rt.Run(page->Close());
  rt.Run(browser->Close());
}
BENCHMARK(BM_SetContentOnePage)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"sheet", "icon"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);

}  // namespace

// The allocator is set up as the server sets it up, so that the library's
// figures are the ones a document costs there.
int main(int argc, char** argv) {
  qp::KeepDocumentBuffersWarm();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
