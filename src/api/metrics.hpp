// The service's metrics, exposed at GET /metrics in the Prometheus text
// format through the service's own router.
//
//   quireprint_documents_total{endpoint,outcome}       counter
//   quireprint_document_duration_seconds{endpoint}     histogram
//   quireprint_browser_wait_seconds                    histogram
//   quireprint_browsers{state}                         gauge (idle, busy)
//   quireprint_queue_waiting                           gauge
//   quireprint_requests_in_flight                      gauge
//   quireprint_browser_restarts_total                  counter
//   quireprint_page_recycles_total                     counter
//   quireprint_barcodes_total{format}                  counter
//   process_resident_memory_bytes, process_open_fds, process_cpu_seconds_total
//
// Recording costs a few atomic operations and never takes a lock that is
// held across a document: every labelled series is created up front, and
// the pool and process figures are read only when a scrape asks for them.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace qp::pdf {
class BrowserPool;
}

namespace qp::api {

enum class DocumentEndpoint { Generate, TableHTML, TableData, TableCSV };
inline constexpr size_t kDocumentEndpoints = 4;

enum class DocumentOutcome { Ok, Rejected, Timeout, ClientError, ServerError };
inline constexpr size_t kDocumentOutcomes = 5;

// The label values: "generate", "table_html", "table_data", "table_csv";
// "ok", "rejected", "timeout", "client_error", "server_error".
std::string_view LabelOf(DocumentEndpoint e);
std::string_view LabelOf(DocumentOutcome o);

// A document's outcome from its answer: 429 rejected; a 5xx, or no answer at
// all, that came from the request's deadline is a timeout; other 4xx client
// errors, other 5xx (and no status) server errors, the rest ok.
DocumentOutcome ClassifyDocument(int status, bool deadline_passed);

class Metrics {
 public:
  // `pool` may be null (no browser figures then).
  explicit Metrics(std::shared_ptr<const pdf::BrowserPool> pool);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Document(DocumentEndpoint endpoint, DocumentOutcome outcome, std::chrono::nanoseconds took) const;
  void BrowserWait(std::chrono::nanoseconds waited) const;
  // `format` "png" or "svg".
  void Barcode(std::string_view format) const;

  // Counts one request in flight while it lives.
  class InFlight {
   public:
    explicit InFlight(const Metrics& m);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    prometheus::Gauge& gauge_;
  };

  // Every metric in the Prometheus text exposition format (version 0.0.4).
  std::string Scrape() const;

 private:
  std::shared_ptr<const pdf::BrowserPool> pool_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<prometheus::Collectable> live_;  // pool and process figures
  std::array<std::array<prometheus::Counter*, kDocumentOutcomes>, kDocumentEndpoints> documents_{};
  std::array<prometheus::Histogram*, kDocumentEndpoints> durations_{};
  prometheus::Histogram* browser_wait_ = nullptr;
  prometheus::Gauge* in_flight_ = nullptr;
  prometheus::Counter* barcodes_png_ = nullptr;
  prometheus::Counter* barcodes_svg_ = nullptr;
};

// Content type of a scrape.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The middleware that counts requests in flight.
Middleware InFlightMiddleware(std::shared_ptr<const Metrics> metrics);

}  // namespace qp::api
