/*
 * Records the service's document, browser-wait, in-flight and barcode figures in a prometheus-cpp
 * registry, and adds figures from the browser pool and from /proc that are read only at scrape
 * time. The Metrics constructor creates every labelled series once and keeps raw pointers to them,
 * so Document, BrowserWait and Barcode only index arrays and update a counter or histogram. Scrape
 * collects the registry, appends what LiveFigures reads at that moment, and serializes both in the
 * text format. ClassifyDocument and LabelOf turn an answer and the enum values into label values,
 * and InFlightMiddleware wraps handlers with the InFlight counter.
 */
#include "api/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "pdf/pool.hpp"

namespace qp::api {

namespace {

// Listed in the enum's declaration order, so kEndpoints[e] is the endpoint whose
// static_cast<size_t> is e; the constructor's labels and the indexing in Document both rely on
// this.
constexpr std::array<DocumentEndpoint, kDocumentEndpoints> kEndpoints = {
    DocumentEndpoint::Generate, DocumentEndpoint::TableHTML, DocumentEndpoint::TableData, DocumentEndpoint::TableCSV};
// The same order rule as kEndpoints, here for the outcome index of documents_.
constexpr std::array<DocumentOutcome, kDocumentOutcomes> kOutcomes = {
    DocumentOutcome::Ok, DocumentOutcome::Rejected, DocumentOutcome::Timeout, DocumentOutcome::ClientError,
    DocumentOutcome::ServerError};

// Documents take from a fraction of a second to the generation deadline
// (30 s by default); waits for a browser are mostly zero or a few documents'
// time.
const prometheus::Histogram::BucketBoundaries kDocumentBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};
// Starts at a millisecond because a wait for an idle browser is often near zero; waits longer than
// 30 s land only in the +Inf bucket.
const prometheus::Histogram::BucketBoundaries kWaitBuckets = {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// Histograms take seconds as a double; for example, 1,500,000 ns becomes 0.0015.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Builds a family with no samples; the caller appends its samples to `metric`.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Labels are optional because only quireprint_browsers splits by state; every other gauge has one
// unlabelled sample.
prometheus::ClientMetric GaugeValue(double v, std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

prometheus::ClientMetric CounterValue(double v) {
  prometheus::ClientMetric m;
  m.counter.value = v;
  return m;
}

// From /proc/self/stat: utime and stime (fields 14 and 15, in clock ticks)
// and rss (field 24, in pages). The command name (field 2) may hold blanks
// and parentheses, so fields are counted from its closing parenthesis.
struct ProcStat {
  double cpu_seconds = 0;
  double rss_bytes = 0;
};

// Returns nullopt when the text has no ')', when fewer than 22 fields follow it, or when sysconf
// gives no tick rate or page size; Collect then leaves out both process figures. Example: utime
// 150 and stime 50 at 100 ticks per second give 2.0 s, and rss 1000 with 4096-byte pages gives
// 4,096,000 bytes.
std::optional<ProcStat> ReadProcStat() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Uses rfind, not find, so that a ')' inside the command name does not shift the fields.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string w; rest >> w;) fields.push_back(std::move(w));
  // fields[21] (field 24) is the last one read, hence the minimum of 22.
  if (fields.size() < 22) return std::nullopt;
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return std::nullopt;
  ProcStat s;
  s.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(ticks);
  s.rss_bytes = std::stod(fields[21]) * static_cast<double>(page);
  return s;
}

// Counts the entries of /proc/self/fd, skipping '.' and '..'; returns nullopt when the directory
// can't be opened.
std::optional<int64_t> CountOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // The open directory holds a descriptor of its own, which shows up in the listing; for example,
  // 7 listed entries mean 6 were open before the call.
  return n - 1;  // the descriptor of the listing itself
}

// The figures read at scrape time: the process's and the pool's.
class LiveFigures final : public prometheus::Collectable {
 public:
  // `pool` may be null; Collect then emits only the process figures.
  explicit LiveFigures(std::shared_ptr<const pdf::BrowserPool> pool) : pool_(std::move(pool)) {}

  // Runs on each scrape and reads every figure anew; a family is left out when its source can't be
  // read.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    if (pool_) {
      auto health = pool_->Health();
      int64_t idle = 0;
      // A missing or non-integer "available" entry counts as no idle browsers.
      if (const auto* n = std::get_if<int64_t>(&health["available"])) idle = *n;
      // Alive and Health are read separately, so idle can briefly exceed the live count; the clamp
      // keeps busy at zero then. Example: 4 alive with 1 available gives 3 busy.
      int64_t busy = std::max<int64_t>(0, pool_->Alive() - idle);
      auto browsers = Family("quireprint_browsers", "Live browsers by state.", prometheus::MetricType::Gauge);
      browsers.metric.push_back(GaugeValue(static_cast<double>(idle), {{"state", "idle"}}));
      browsers.metric.push_back(GaugeValue(static_cast<double>(busy), {{"state", "busy"}}));
      out.push_back(std::move(browsers));

      auto waiting = Family("quireprint_queue_waiting", "Documents waiting for a browser.",
                            prometheus::MetricType::Gauge);
      waiting.metric.push_back(GaugeValue(static_cast<double>(pool_->Waiting())));
      out.push_back(std::move(waiting));

      auto restarts = Family("quireprint_browser_restarts_total",
                             "Browsers replaced because they died or stopped answering.",
                             prometheus::MetricType::Counter);
      restarts.metric.push_back(CounterValue(static_cast<double>(pool_->BrowserRestarts())));
      out.push_back(std::move(restarts));

      auto recycles = Family("quireprint_page_recycles_total", "Working pages replaced after their uses.",
                             prometheus::MetricType::Counter);
      recycles.metric.push_back(CounterValue(static_cast<double>(pool_->PageRecycles())));
      out.push_back(std::move(recycles));
    }
    if (auto st = ReadProcStat()) {
      auto rss = Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                        prometheus::MetricType::Gauge);
      rss.metric.push_back(GaugeValue(st->rss_bytes));
      out.push_back(std::move(rss));
      auto cpu = Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        prometheus::MetricType::Counter);
      cpu.metric.push_back(CounterValue(st->cpu_seconds));
      out.push_back(std::move(cpu));
    }
    if (auto fds = CountOpenFds()) {
      auto f = Family("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge);
      f.metric.push_back(GaugeValue(static_cast<double>(*fds)));
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::shared_ptr<const pdf::BrowserPool> pool_;
};

}  // namespace

// The trailing return is reached only for a value outside the enumerators.
std::string_view LabelOf(DocumentEndpoint e) {
  switch (e) {
    case DocumentEndpoint::Generate:
      return "generate";
    case DocumentEndpoint::TableHTML:
      return "table_html";
    case DocumentEndpoint::TableData:
      return "table_data";
    case DocumentEndpoint::TableCSV:
      return "table_csv";
  }
  return "";
}

std::string_view LabelOf(DocumentOutcome o) {
  switch (o) {
    case DocumentOutcome::Ok:
      return "ok";
    case DocumentOutcome::Rejected:
      return "rejected";
    case DocumentOutcome::Timeout:
      return "timeout";
    case DocumentOutcome::ClientError:
      return "client_error";
    case DocumentOutcome::ServerError:
      return "server_error";
  }
  return "";
}

// Order matters. 429 is tested first, so a rejection is never a client error. The timeout test
// comes before the server-error test, so a 5xx or missing answer after the deadline counts once,
// as a timeout. Examples: 504 with the deadline passed is Timeout, 504 without it is ServerError,
// 0 with it is Timeout, 404 is ClientError and 302 is Ok.
DocumentOutcome ClassifyDocument(int status, bool deadline_passed) {
  if (status == 429) return DocumentOutcome::Rejected;
  if ((status == 0 || status >= 500) && deadline_passed) return DocumentOutcome::Timeout;
  if (status >= 400 && status < 500) return DocumentOutcome::ClientError;
  if (status == 0 || status >= 500) return DocumentOutcome::ServerError;
  return DocumentOutcome::Ok;
}

// Creates all 20 document counters (4 endpoints by 5 outcomes), the 4 duration histograms and the
// unlabelled series up front, so recording never adds a series. The registry owns them, and the
// raw pointers stay valid while registry_ lives.
Metrics::Metrics(std::shared_ptr<const pdf::BrowserPool> pool)
    : pool_(std::move(pool)), registry_(std::make_shared<prometheus::Registry>()) {
  auto& docs = prometheus::BuildCounter()
                   .Name("quireprint_documents_total")
                   .Help("Documents answered, by endpoint and outcome.")
                   .Register(*registry_);
  auto& durations = prometheus::BuildHistogram()
                        .Name("quireprint_document_duration_seconds")
                        .Help("Time from a document request's start to its answer, by endpoint.")
                        .Register(*registry_);
  for (size_t e = 0; e < kDocumentEndpoints; ++e) {
    std::string endpoint(LabelOf(kEndpoints[e]));
    for (size_t o = 0; o < kDocumentOutcomes; ++o) {
      documents_[e][o] = &docs.Add({{"endpoint", endpoint}, {"outcome", std::string(LabelOf(kOutcomes[o]))}});
    }
    durations_[e] = &durations.Add({{"endpoint", endpoint}}, kDocumentBuckets);
  }
  browser_wait_ = &prometheus::BuildHistogram()
                       .Name("quireprint_browser_wait_seconds")
                       .Help("Time a document waited for a browser.")
                       .Register(*registry_)
                       .Add({}, kWaitBuckets);
  in_flight_ = &prometheus::BuildGauge()
                    .Name("quireprint_requests_in_flight")
                    .Help("HTTP requests being served.")
                    .Register(*registry_)
                    .Add({});
  auto& barcodes = prometheus::BuildCounter()
                       .Name("quireprint_barcodes_total")
                       .Help("Barcode pictures drawn, by output format.")
                       .Register(*registry_);
  barcodes_png_ = &barcodes.Add({{"format", "png"}});
  barcodes_svg_ = &barcodes.Add({{"format", "svg"}});
  // LiveFigures holds its own reference to the pool, which it reads only when Scrape calls
  // Collect.
  live_ = std::make_shared<LiveFigures>(pool_);
}

Metrics::~Metrics() = default;

// Both indexes come from the enum values; one call counts the outcome and records the time under
// the same endpoint.
void Metrics::Document(DocumentEndpoint endpoint, DocumentOutcome outcome, std::chrono::nanoseconds took) const {
  auto e = static_cast<size_t>(endpoint);
  documents_[e][static_cast<size_t>(outcome)]->Increment();
  durations_[e]->Observe(Seconds(took));
}

void Metrics::BrowserWait(std::chrono::nanoseconds waited) const { browser_wait_->Observe(Seconds(waited)); }

// Any format other than "png" is counted as svg.
void Metrics::Barcode(std::string_view format) const {
  (format == "png" ? barcodes_png_ : barcodes_svg_)->Increment();
}

// The gauge is looked up once. The destructor decrements it however the scope ends, including by
// an exception.
Metrics::InFlight::InFlight(const Metrics& m) : gauge_(*m.in_flight_) { gauge_.Increment(); }
Metrics::InFlight::~InFlight() { gauge_.Decrement(); }

// Registry families come first, then the live ones read at this moment; the live figures are never
// registered, so they cost nothing between scrapes.
std::string Metrics::Scrape() const {
  auto families = registry_->Collect();
  for (auto& f : live_->Collect()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

// Each handler copy holds the shared_ptr, so Metrics lives as long as any wrapped handler; the
// InFlight local spans the whole co_await of next.
Middleware InFlightMiddleware(std::shared_ptr<const Metrics> metrics) {
  return [metrics](HandlerFunc next) -> HandlerFunc {
    return [metrics, next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
      Metrics::InFlight counted(*metrics);
      co_await next(req, res);
    };
  };
}

}  // namespace qp::api
