// Barcode pictures per second at the sizes the service and documents use by
// default: a Code 128 label (600 x 150) and a QR code (256 x 256), as SVG and
// as PNG, plus the bare encode-and-scale step for comparison.

#include <benchmark/benchmark.h>

#include "pdf/barcodes/barcodes.hpp"

namespace {

namespace bc = qp::pdf::barcodes;

const char* const kLabel = "INV-2024-000123/PART 77";
const char* const kURL = "https://example.org/orders/2024/000123?customer=4711&sig=7f3a9c";

void Render(benchmark::State& state, bc::BarcodeType type, const char* content, bool png) {
  bc::Options o = bc::DefaultOptions(type);
  o.ShowText = type != bc::kQR;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = png ? bc::GeneratePNG(type, content, o) : bc::GenerateSVG(type, content, o);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["renders_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void Encode(benchmark::State& state, bc::BarcodeType type, const char* content) {
  const bc::Options o = bc::DefaultOptions(type);
  for (auto _ : state) {
    auto sym = bc::Generate(type, content, o);
    benchmark::DoNotOptimize(sym);
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(Render, code128_svg, bc::kCode128, kLabel, false);
BENCHMARK_CAPTURE(Render, code128_png, bc::kCode128, kLabel, true);
BENCHMARK_CAPTURE(Render, qr_svg, bc::kQR, kURL, false);
BENCHMARK_CAPTURE(Render, qr_png, bc::kQR, kURL, true);
BENCHMARK_CAPTURE(Encode, code128, bc::kCode128, kLabel);
BENCHMARK_CAPTURE(Encode, qr, bc::kQR, kURL);

}  // namespace

BENCHMARK_MAIN();
