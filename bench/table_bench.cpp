// Table building throughput on a 50 000-row request with mixed formats:
// plain text needing escapes, numbers, money, percentages, dates, date-times,
// bar codes, a nested value and a row override every tenth row. Also the
// CSV transform of the same size, which feeds the builder for CSV input.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "locale/formatter.hpp"
#include "pdf/csv_table.hpp"
#include "pdf/records.hpp"
#include "pdf/table_builder.hpp"

namespace {

namespace bj = boost::json;

// Builds one column whose label repeats its key; the default empty align is passed on as an empty
// string.
qp::pdf::ColumnDefinition Column(const char* key, const char* format, const char* align = "") {
  qp::pdf::ColumnDefinition c;
  c.Key = key;
  c.Label = key;
  c.Format = format;
  c.Align = align;
  return c;
}

// Every cell is derived from i, so a given row count yields the same request on every run.
qp::pdf::TableDataRequest MakeRequest(int rows) {
  qp::pdf::TableDataRequest req;
  req.Columns = {Column("id", ""),           Column("name", ""),
                 Column("amount", "number", "right"), Column("price", "currency", "right"),
                 Column("rate", "percentage", "right"), Column("day", "date"),
                 Column("at", "datetime"),   Column("code", "barcode-code128"),
                 Column("tags", ""),         Column("note", "number")};
  req.TableStyle.Striped = true;
  req.TableStyle.HeaderColor = "#eee";
  req.Rows.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    bj::object row;
    row["id"] = static_cast<double>(i);
    row["name"] = "Customer <" + std::to_string(i) + "> & Sons";
    row["amount"] = i * 1.25;
    // Price is a string, not a number: i = 1234 gives "234.5", so the currency column gets text
    // input.
    row["price"] = std::to_string(i % 1000) + ".5";
    row["rate"] = (i % 100) / 100.0;
    // Pads single-digit days: i = 8 gives "2025-03-09" and i = 9 gives "2025-03-10"; i % 28 keeps
    // the day within 1 to 28.
    row["day"] = "2025-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28);
    row["at"] = "2025-12-31T14:05:09+01:00";
    row["code"] = "QX-" + std::to_string(i);
    row["tags"] = bj::array{"a", static_cast<double>(i % 7), nullptr};
    row["note"] = "n/a";
    // Rows 0, 10, 20 and so on give the amount column the qrcode format.
    if (i % 10 == 0) row["columns_override"] = bj::object{{"amount", bj::object{{"format", "qrcode"}}}};
    req.Rows.push_back(std::move(row));
  }
  return req;
}

void BM_BuildTable(benchmark::State& state) {
  const auto req = MakeRequest(static_cast<int>(state.range(0)));
  // The request and the builder are made before the loop, so only BuildTable is timed.
  const auto builder = qp::pdf::NewTableBuilder(qp::locale::NewFormatter("de-DE"));
  // Holds only the last iteration's size, so html_MB reports one table, not a total.
  size_t bytes = 0;
  for (auto _ : state) {
    auto html = builder.BuildTable(req);
    bytes = html->size();
    benchmark::DoNotOptimize(html->data());
  }
  // kIsIterationInvariantRate multiplies the row count by the iterations and divides it by the
  // elapsed time, giving rows per second.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["html_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildTable)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_TransformCSV(benchmark::State& state) {
  qp::pdf::CSVDataRequest req;
  req.CSV = "id,name,city,date,amount,rate,code,note,status,owner\n";
  for (int i = 0; i < state.range(0); ++i) {
    const std::string n = std::to_string(i);
    // The city is quoted because it holds the delimiter; the rate is "0." plus i % 100, so i = 5
    // gives 0.5 and i = 42 gives 0.42.
    req.CSV += n + ",Customer " + n + ",\"Bergen, NO\",2024-03-1" + std::to_string(i % 10) + "," +
               std::to_string(i * 7 % 100000) + ".25,0." + std::to_string(i % 100) + ",QX-" + n +
               ",plain note,open,ops\n";
  }
  for (auto _ : state) {
    auto t = qp::pdf::transformCSVToTableRequest(req);
    // A failed transform stops the benchmark with its error instead of timing failures.
    if (!t) {
      state.SkipWithError(t.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(t->Rows.data());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TransformCSV)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
