// CSV reading throughput on a table shaped like typical caller input: a
// header and 50 000 rows of ten fields, some quoted, one with a line break.
#include <benchmark/benchmark.h>

#include <string>

#include "base/csv.hpp"

namespace {

std::string MakeTable(int rows) {
  std::string text = "id,name,city,date,amount,rate,code,note,status,owner\r\n";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    text += n + ",Customer " + n + ",\"Bergen, NO\",2024-03-" + std::to_string(1 + i % 28) +
            "," + std::to_string(i * 7 % 100000) + ".25,0." + std::to_string(i % 100) + ",QX-" +
            n + ",";
    text += i % 10 == 0 ? "\"said \"\"hi\"\"\nthen left\"" : "plain note";
    text += ",open,ops\r\n";
  }
  return text;
}

void BM_CsvReadAll(benchmark::State& state) {
  const std::string text = MakeTable(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qp::CsvReader reader(text);
    auto records = reader.ReadAll();
    if (!records || records->size() != static_cast<size_t>(state.range(0)) + 1) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(records->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CsvReadAll)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
