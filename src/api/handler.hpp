// The handler set: the service's endpoints, hung on the router.
//
//   POST /api/v1/pdf/generate     GeneratePDF       GenerateRequest  -> document.pdf
//   POST /api/v1/pdf/table/html   HandleTableHTML   TableHTMLRequest -> table.pdf
//   POST /api/v1/pdf/table/data   HandleTableData   TableDataRequest -> table_data.pdf
//   POST /api/v1/pdf/table/csv    HandleCSVData     CSVDataRequest   -> csv_data.pdf
//   GET  /api/v1/pdf/barcode      GenerateBarcode   query -> PNG or SVG
//   GET  /health                  HealthCheck       pool report and uptime
//   GET  /livez                   Livez             "ok" while the process serves
//   GET  /readyz                  Readyz            "ok", or 503 while draining or without a live browser
//   GET  /metrics                 Metrics           Prometheus text
//
// Errors are answered with {"error": <reason phrase>, "message": <text>}:
// 400 for bad bodies, missing members and invalid requests, 429 (with
// "Retry-After: 1") when too many documents wait for a browser, 500 for
// everything else. Read-only after construction, except for the draining
// flag that readiness reports.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/routes.hpp"
#include "base/error.hpp"

namespace qp::pdf {
class BrowserPool;
class Generator;
}  // namespace qp::pdf

namespace qp::api {

class Metrics;

// The message of a document refused because too many wait for a browser.
inline constexpr std::string_view kQueueFullMessage = "too many documents waiting for a browser";

// The instant the service started; the health report's uptime counts from it.
std::chrono::steady_clock::time_point ServiceStartTime();

class Handler {
 public:
  Handler(std::shared_ptr<const pdf::Generator> generator, std::shared_ptr<pdf::BrowserPool> pool,
          std::shared_ptr<const Metrics> metrics = nullptr);

  asio::awaitable<void> GeneratePDF(Request& req, Response& res) const;
  asio::awaitable<void> HandleTableHTML(Request& req, Response& res) const;
  asio::awaitable<void> HandleTableData(Request& req, Response& res) const;
  asio::awaitable<void> HandleCSVData(Request& req, Response& res) const;
  asio::awaitable<void> GenerateBarcode(Request& req, Response& res) const;
  asio::awaitable<void> HealthCheck(Request& req, Response& res) const;
  asio::awaitable<void> Livez(Request& req, Response& res) const;
  asio::awaitable<void> Readyz(Request& req, Response& res) const;
  asio::awaitable<void> ServeMetrics(Request& req, Response& res) const;

  // From now on /readyz answers 503: the service is shutting down.
  void BeginDrain() const { draining_.store(true, std::memory_order_relaxed); }

  // The endpoint functions for the router; they keep this set alive.
  Endpoints AsEndpoints(std::shared_ptr<const Handler> self) const;

 private:
  std::shared_ptr<const pdf::Generator> generator_;
  std::shared_ptr<pdf::BrowserPool> pool_;
  std::shared_ptr<const Metrics> metrics_;
  mutable std::atomic<bool> draining_{false};
};

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<const pdf::Generator> generator,
                                          std::shared_ptr<pdf::BrowserPool> pool,
                                          std::shared_ptr<const Metrics> metrics = nullptr);

// Every method and path the server answers: the service router built around
// a handler set's endpoints, as the server builds it (the handlers are never
// called). The API reference and the README must describe each.
std::vector<RouteEntry> ServiceRoutes();

void respondError(Response& res, int status, std::string_view message);
void respondGenerateError(Response& res, const Error& err, std::string_view log_message);
void writePDF(Response& res, std::string pdf, std::string_view filename, std::chrono::nanoseconds took);

}  // namespace qp::api
