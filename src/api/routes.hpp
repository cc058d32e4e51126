// The service's route table and the router NewRouter builds around it:
//
//   request id, LoggerMiddleware, RecoveryMiddleware, Recoverer, CORS
//   GET  /health                  HealthCheck
//   GET  /livez                   Livez    (when set)
//   GET  /readyz                  Readyz   (when set)
//   GET  /metrics                 Metrics  (when set; InFlight counts every request)
//   GET  /openapi.yaml            ServeApiDocument (the API reference)
//   /api/v1/pdf  (limitsMiddleware(MaxContentSize, PDFTimeout s))
//     POST /generate              GeneratePDF
//     POST /table/html            HandleTableHTML
//     POST /table/data            HandleTableData
//     POST /table/csv             HandleCSVData
//     GET  /barcode               GenerateBarcode
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/router.hpp"

namespace qp::api {

// The three environment settings the router needs.
struct RouterConfig {
  std::vector<std::string> AllowedOrigins{"*"};
  int64_t MaxContentSize = 5242880;  // bytes; 0 or less: no limit
  int32_t PDFTimeout = 30;           // seconds; 0 or less: no deadline
};

// The endpoint operations the routes lead to.
struct Endpoints {
  HandlerFunc HealthCheck;
  HandlerFunc GeneratePDF;
  HandlerFunc HandleTableHTML;
  HandlerFunc HandleTableData;
  HandlerFunc HandleCSVData;
  HandlerFunc GenerateBarcode;
  HandlerFunc Livez;
  HandlerFunc Readyz;
  HandlerFunc Metrics;
  Middleware InFlight;
};

// The five PDF routes, with paths relative to the PDF prefix.
Router Routes(const Endpoints& endpoints);

// The whole service's router, before it becomes a handler.
Router ServiceRouter(const Endpoints& endpoints, const RouterConfig& config);

// The root handler of the whole service.
HandlerFunc NewRouter(const Endpoints& endpoints, const RouterConfig& config);

}  // namespace qp::api
