// Where a document's time goes on one warm browser: each DevTools step of a
// generation, timed on its own (per-step counters, in milliseconds).
//
//   build/bench/steps_bench
//   build/bench/steps_bench --benchmark_filter=Prepared
//
// "Cold" opens the page when the document arrives; "Prepared" lets the
// browser open it while idle, as the pool did between documents with a page
// per document. "Reused" prints every document on the browser's working page
// (TakePage / ReturnPage), request filter left on between documents, as the
// pool does now; "ReusedToggle" switches the filter on and off per document.
// The "...Cpu" variants report, per step, the CPU time the browser's whole
// process tree spent (median milliseconds; a page opened ahead, and the
// renderer of a page closed before, count in 0_between).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "cdp/browser.hpp"
#include "cdp/finder.hpp"
#include "cdp/page.hpp"
#include "pdf/pool.hpp"
#include "proc_cpu.hpp"

namespace {

using namespace qp;
using Clock = std::chrono::steady_clock;

// About two printed pages: a heading, paragraphs and a 60-row table.
std::string Invoice() {
  std::string html =
      "<!DOCTYPE html><html><head><style>body{font-family:sans-serif}td{padding:2px 6px}"
      ".r{text-align:right}</style></head><body><h1>Invoice 2025-001</h1><p>Dear customer,</p>"
      "<table><tr><th>Item</th><th>Qty</th><th>Price</th></tr>";
  for (int i = 0; i < 60; ++i) {
    html += "<tr><td>Article " + std::to_string(i) + " with a description</td><td class=r>" +
            std::to_string(i % 7 + 1) + "</td><td class=r><b>" + std::to_string(i * 3) + ".50</b></td></tr>";
  }
  return html + "</table><p>Thank you.</p></body></html>";
}

enum class Mode { kCold, kPrepared, kReused, kReusedToggle };

void Steps(benchmark::State& state, Mode mode, bool cpu = false) {
  const bool prepared = mode == Mode::kPrepared;
  const bool reused = mode == Mode::kReused || mode == Mode::kReusedToggle;
  const bool filter_stays = mode == Mode::kReused;
  Runtime rt;
  cdp::LaunchOptions opts;
  opts.executable = cdp::FindBrowser().value_or("/usr/bin/chromium");
  opts.flags = pdf::PoolFlags();
  if (reused) opts.pages.max_uses = std::numeric_limits<int64_t>::max();
  auto launched = rt.Run(cdp::Browser::Launch(rt, std::move(opts)));
  if (!launched) {
    state.SkipWithError(launched.error().text().c_str());
    return;
  }
  std::shared_ptr<cdp::Browser> browser = *launched;
  const std::string html = Invoice();
  std::map<std::string, std::vector<double>> times;
  std::vector<double> whole;
  // Wall time per step, or the browser's CPU time per step.
  const int pid = browser->Pid();
  auto now = [&] {
    return cpu ? TreeCpuMs(pid) : std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  };
  double between = now();

  for (auto _ : state) {
    state.PauseTiming();
    if (prepared) browser->PreparePage();
    if (prepared || reused) {
      // Give the idle browser the time it has between documents in a pool.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (cpu) times["0_between"].push_back(now() - between);
    state.ResumeTiming();
    auto result = rt.Run([&]() -> boost::asio::awaitable<Result<void>> {
      const double doc_start = now();
      double t = doc_start;
      auto lap = [&](const char* step) {
        const double at = now();
        times[step].push_back(at - t);
        t = at;
      };
      Context ctx = Context().WithTimeout(std::chrono::seconds(30));
      // (Not a conditional inside co_await: GCC 12 miscompiles that.)
      auto opening = reused ? browser->TakePage(ctx) : browser->NewPage(ctx);
      auto page = co_await std::move(opening);
      if (!page) co_return page.error();
      lap("1_new_page");
      cdp::RequestHandler pass = [](cdp::PausedRequest) -> boost::asio::awaitable<cdp::RequestAnswer> {
        co_return cdp::RequestAnswer{};
      };
      if (auto on = co_await page->EnableInterception(pass); !on) co_return on.error();
      lap("2_interception");
      if (auto set = co_await page->SetDocumentContent(html, ctx); !set) co_return set.error();
      lap("3_content");
      if (auto loaded = co_await page->WaitLoad(ctx); !loaded) co_return loaded.error();
      lap("4_load");
      cdp::PrintParams params;
      params.paper_width = 8.27;
      params.paper_height = 11.7;
      auto stream = co_await page->PrintToPDF(ctx, params);
      if (!stream) co_return stream.error();
      lap("5_print");
      std::string pdf;
      if (auto read = co_await page->ReadStream(ctx, *stream, &pdf); !read) co_return read.error();
      lap("6_read");
      if (!filter_stays) co_await page->DisableInterception();
      lap("7_interception_off");
      if (reused) {
        browser->ReturnPage(std::move(*page), true);
      } else {
        co_await page->Close();
      }
      lap("8_close");
      whole.push_back(now() - doc_start);
      between = now();
      co_return Result<void>();
    }());
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      break;
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const std::string prefix = cpu ? "cpu_" : "";
  // CPU times come in clock ticks (10 ms): a median of them says little,
  // their mean does.
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  for (const auto& [step, v] : times) state.counters[prefix + step] = cpu ? mean(v) : median(v);
  state.counters[prefix + "whole_p50"] = median(whole);
  if (cpu) {
    // Everything the browser spent per document, between documents included.
    state.counters["cpu_per_doc_mean"] = mean(times["0_between"]) + mean(whole);
  }
  rt.Run(browser->Close());
}

void BM_StepsCold(benchmark::State& state) { Steps(state, Mode::kCold); }
void BM_StepsPrepared(benchmark::State& state) { Steps(state, Mode::kPrepared); }
void BM_StepsPreparedCpu(benchmark::State& state) { Steps(state, Mode::kPrepared, true); }
void BM_StepsReused(benchmark::State& state) { Steps(state, Mode::kReused); }
void BM_StepsReusedCpu(benchmark::State& state) { Steps(state, Mode::kReused, true); }
void BM_StepsReusedToggleCpu(benchmark::State& state) { Steps(state, Mode::kReusedToggle, true); }
BENCHMARK(BM_StepsCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_StepsPrepared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_StepsPreparedCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_StepsReused)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_StepsReusedCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_StepsReusedToggleCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
