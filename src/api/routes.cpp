/*
 * Assembles the service's router. A root router carries the shared middleware, the health and
 * probe endpoints and the API document. A PDF router is mounted at kPdfPrefix and puts the body
 * limit and deadline around the five PDF routes only.
 */
#include "api/routes.hpp"

#include <chrono>

#include "api/api_document.hpp"
#include "api/cors.hpp"
#include "api/middleware.hpp"

namespace qp::api {

constexpr std::string_view kPdfPrefix = "/api/v1/pdf";

Router Routes(const Endpoints& e) {
  Router r;
  r.Post("/generate", e.GeneratePDF);
  r.Post("/table/html", e.HandleTableHTML);
  r.Post("/table/data", e.HandleTableData);
  r.Post("/table/csv", e.HandleCSVData);
  r.Get("/barcode", e.GenerateBarcode);
  return r;
}

Router ServiceRouter(const Endpoints& e, const RouterConfig& config) {
  Router root;
  root.Use(RequestIdMiddleware);
  // Optional hooks and endpoints are added only when set; an unset probe path then answers 404.
  if (e.InFlight) root.Use(e.InFlight);
  root.Use(LoggerMiddleware());
  root.Use(RecoveryMiddleware);
  root.Use(Recoverer);
  root.Use(Cors(ServiceCorsOptions(config.AllowedOrigins)).ToMiddleware());
  root.Get("/health", e.HealthCheck);
  if (e.Livez) root.Get("/livez", e.Livez);
  if (e.Readyz) root.Get("/readyz", e.Readyz);
  if (e.Metrics) root.Get("/metrics", e.Metrics);

  Router pdf;
  // PDFTimeout counts seconds; these limits wrap only requests under the PDF prefix.
  pdf.Use(limitsMiddleware(config.MaxContentSize, std::chrono::seconds(config.PDFTimeout)));
  // Mounted at "/", the inner router gets each rest path unchanged, such as "/generate".
  pdf.Mount("/", Routes(e));
  // Mounted as a router rather than a handler, so Describe lists the PDF routes under the prefix.
  root.Mount(std::string(kPdfPrefix), pdf);
  root.Get("/openapi.yaml", ServeApiDocument);
  return root;
}

HandlerFunc NewRouter(const Endpoints& e, const RouterConfig& config) {
  return ServiceRouter(e, config).ToHandler();
}

}  // namespace qp::api
