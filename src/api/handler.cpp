/*
 * Serves the service's HTTP endpoints on top of the PDF generator, the browser pool, the barcode
 * drawing code and optional metrics. The four PDF endpoints differ only in a PdfEndpoint record, a
 * member check and the generator call. RunPdf runs the shared sequence of counting, decoding,
 * checking, generating and writing, and turns failures into JSON errors through respondError and
 * respondGenerateError. Barcodes are drawn from query values, inline for small pictures and on the
 * work pool for large ones. AsEndpoints binds each handler to a shared pointer to the set, so the
 * router's functions keep it alive.
 */
#include "api/handler.hpp"

#include <boost/json/object.hpp>

#include "api/metrics.hpp"
#include "api/router.hpp"
#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/work_pool.hpp"
#include "pdf/barcodes/barcodes.hpp"
#include "pdf/generator.hpp"
#include "pdf/pool.hpp"
#include "pdf/records.hpp"

namespace qp::api {
namespace {

namespace barcodes = pdf::barcodes;
using Clock = std::chrono::steady_clock;

// Taken when the module is loaded, before main runs.
const Clock::time_point g_start = Clock::now();

// Filled in when a request leaves its locale empty, by the generate, table data and CSV endpoints;
// the table HTML endpoint has no such default here.
constexpr std::string_view kDefaultLocale = "en-US";

bool Missing(const std::string& s) { return s.empty(); }
template <class T>
bool Missing(const std::vector<T>& v) {
  return v.empty();
}

// What differs between the four PDF endpoints.
struct PdfEndpoint {
  std::string_view filename;
  std::string_view log_message;
  // True for the three table endpoints; GeneratePDF answers 400 with the plain text only.
  bool reason_in_body_error;  // "Invalid request body: <reason>"
  DocumentEndpoint metric;
};

// Counts the document once its answer is settled, on every way out.
class DocumentRecord {
 public:
  // Holds references to the request and response, so it must end before them; RunPdf keeps it as a
  // local in its own coroutine frame.
  DocumentRecord(const Metrics* metrics, const Request& req, const Response& res, DocumentEndpoint endpoint)
      : metrics_(metrics), req_(req), res_(res), endpoint_(endpoint), start_(Clock::now()) {}
  // Runs however RunPdf returns, so 400 answers from decoding or from the member checks are
  // counted too, with whatever status `res` holds by then. A deadline is counted either when the
  // request context ended with a deadline-exceeded error or when the generation error said so.
  ~DocumentRecord() {
    if (!metrics_) return;
    bool deadline = req_.Ctx().Err() && Is(*req_.Ctx().Err(), ErrDeadlineExceeded());
    metrics_->Document(endpoint_, ClassifyDocument(res_.Status(), deadline || deadline_error_),
                       Clock::now() - start_);
  }
  DocumentRecord(const DocumentRecord&) = delete;
  DocumentRecord& operator=(const DocumentRecord&) = delete;

  // Each call replaces the earlier flag; RunPdf calls it at most once, before it writes the error
  // answer.
  void NoteError(const Error& err) { deadline_error_ = Is(err, ErrDeadlineExceeded()); }

 private:
  const Metrics* metrics_;
  const Request& req_;
  const Response& res_;
  DocumentEndpoint endpoint_;
  Clock::time_point start_;
  bool deadline_error_ = false;
};

// Decodes the body into `T`; on failure answers 400 and returns nothing.
template <class T>
asio::awaitable<std::optional<T>> DecodeBody(Request& req, Response& res, const PdfEndpoint& ep) {
  auto body = co_await req.ReadBody();
  // A body that cannot be read, for example one over the request's size limit, is answered like
  // one that cannot be decoded, with 400.
  Result<T> record = body ? pdf::DecodeRequestBody<T>(*body) : Result<T>(body.error());
  if (!record) {
    respondError(res, 400,
                 ep.reason_in_body_error ? "Invalid request body: " + record.error().text() : "Invalid request body");
    co_return std::nullopt;
  }
  co_return std::move(*record);
}

// The generation context: the request's (client gone, deadline) plus the
// source label.
Context GenerationContext(const Request& req) {
  // The source label is the text of the remote address.
  return req.Ctx().WithValue(SourceContextKey, std::string(req.RemoteAddr()));
}

// The steps every PDF endpoint shares: decode, check the required members
// (`check` names the first one missing and fills the locale default), print
// with the request's context and the source label, answer.
template <class T, class Check, class Op>
asio::awaitable<void> RunPdf(const Metrics* metrics, Request& req, Response& res, const PdfEndpoint& ep, Check check,
                             Op op) {
  DocumentRecord counted(metrics, req, res, ep.metric);
  auto record = co_await DecodeBody<T>(req, res, ep);
  if (!record) co_return;
  // `check` takes the record by non-const reference so it can fill defaults such as the locale
  // before the record is moved into `op`.
  if (std::optional<std::string_view> missing = check(*record)) {
    respondError(res, 400, *missing);
    co_return;
  }
  // The time sent back as X-Generation-Time-Ms covers only generation, not reading or decoding the
  // body.
  auto start = Clock::now();
  Result<std::string> pdf = co_await op(GenerationContext(req), std::move(*record));
  auto took = Clock::now() - start;
  if (!pdf) {
    // This is noted before the answer is written, so the destructor of `counted` sees it when the
    // coroutine returns.
    counted.NoteError(pdf.error());
    respondGenerateError(res, pdf.error(), ep.log_message);
    co_return;
  }
  writePDF(res, std::move(*pdf), ep.filename, took);
}

// Width and height query values: a decimal integer above 0, else none.
int QuerySize(const Request& req, std::string_view key) {
  // A value that is absent, is not a number, or is zero or negative gives 0, for example "abc" or
  // "-5"; the caller then keeps the default size.
  std::string v = req.Query(key);
  auto n = ParseInt(v, 32);
  return n && *n > 0 ? static_cast<int>(*n) : 0;
}

}  // namespace

std::chrono::steady_clock::time_point ServiceStartTime() { return g_start; }

void respondError(Response& res, int status, std::string_view message) {
  boost::json::object body;
  // The reason phrase comes from StatusText, which gives "" for codes it does not list.
  body["error"] = StatusText(status);
  body["message"] = message;
  res.Header().Set("Content-Type", "application/json");
  res.SetStatus(status);
  res.SetBody(WriteJson(body));
}

void respondGenerateError(Response& res, const Error& err, std::string_view log_message) {
  // The order matters. An invalid request becomes 400 without a log entry, a full queue becomes
  // 429, and everything else is logged and answered 500 with the error text.
  if (Is(err, ErrInvalidRequest())) {
    respondError(res, 400, err.text());
    return;
  }
  // Refused at once so that the caller (or its balancer) can go elsewhere;
  // not a failure of the service, so not logged as one.
  if (Is(err, pdf::ErrQueueFull())) {
    res.Header().Set("Retry-After", "1");
    respondError(res, 429, kQueueFullMessage);
    return;
  }
  log::Error().Err(err).Msg(log_message);
  respondError(res, 500, "PDF generation failed: " + err.text());
}

void writePDF(Response& res, std::string pdf, std::string_view filename, std::chrono::nanoseconds took) {
  res.Header().Set("Content-Type", "application/pdf");
  // The filename is placed between double quotes exactly as given.
  res.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  res.Header().Set("X-Generation-Time-Ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  res.SetStatus(200);
  res.SetBody(std::move(pdf));
}

Handler::Handler(std::shared_ptr<const pdf::Generator> generator, std::shared_ptr<pdf::BrowserPool> pool,
                 std::shared_ptr<const Metrics> metrics)
    : generator_(std::move(generator)), pool_(std::move(pool)), metrics_(std::move(metrics)) {}

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<const pdf::Generator> generator,
                                          std::shared_ptr<pdf::BrowserPool> pool,
                                          std::shared_ptr<const Metrics> metrics) {
  // The set is held as a const shared pointer, which is the form AsEndpoints needs for `self`.
  return std::make_shared<const Handler>(std::move(generator), std::move(pool), std::move(metrics));
}

asio::awaitable<void> Handler::GeneratePDF(Request& req, Response& res) const {
  // Built once for the life of the process. The fields are the filename, the log message, whether
  // the decoder's reason goes into the 400 text, and the metric label.
  static constexpr PdfEndpoint ep{"document.pdf", "Failed to generate PDF", false, DocumentEndpoint::Generate};
  co_await RunPdf<pdf::GenerateRequest>(
      metrics_.get(), req, res, ep,
      [](pdf::GenerateRequest& r) -> std::optional<std::string_view> {
        if (Missing(r.HTML)) return "HTML content is required";
        if (r.Locale.empty()) r.Locale = kDefaultLocale;
        return std::nullopt;
      },
      [&](Context ctx, pdf::GenerateRequest r) { return generator_->Generate(std::move(ctx), std::move(r)); });
}

asio::awaitable<void> Handler::HandleTableHTML(Request& req, Response& res) const {
  static constexpr PdfEndpoint ep{"table.pdf", "Failed to generate table PDF", true, DocumentEndpoint::TableHTML};
  co_await RunPdf<pdf::TableHTMLRequest>(
      metrics_.get(), req, res, ep,
      [](pdf::TableHTMLRequest& r) -> std::optional<std::string_view> {
        if (Missing(r.TableHTML)) return "Table HTML content is required";
        return std::nullopt;
      },
      [&](Context ctx, pdf::TableHTMLRequest r) { return generator_->GenerateTablePDF(std::move(ctx), std::move(r)); });
}

asio::awaitable<void> Handler::HandleTableData(Request& req, Response& res) const {
  static constexpr PdfEndpoint ep{"table_data.pdf", "Failed to generate PDF from table data", true, DocumentEndpoint::TableData};
  co_await RunPdf<pdf::TableDataRequest>(
      metrics_.get(), req, res, ep,
      [](pdf::TableDataRequest& r) -> std::optional<std::string_view> {
        if (Missing(r.Columns)) return "Columns are required";
        if (Missing(r.Rows)) return "Rows are required";
        if (r.Locale.empty()) r.Locale = kDefaultLocale;
        return std::nullopt;
      },
      [&](Context ctx, pdf::TableDataRequest r) {
        return generator_->GenerateTableDataPDF(std::move(ctx), std::move(r));
      });
}

asio::awaitable<void> Handler::HandleCSVData(Request& req, Response& res) const {
  static constexpr PdfEndpoint ep{"csv_data.pdf", "Failed to generate PDF from CSV data", true, DocumentEndpoint::TableCSV};
  co_await RunPdf<pdf::CSVDataRequest>(
      metrics_.get(), req, res, ep,
      [](pdf::CSVDataRequest& r) -> std::optional<std::string_view> {
        if (Missing(r.CSV)) return "CSV content is required";
        if (r.Locale.empty()) r.Locale = kDefaultLocale;
        return std::nullopt;
      },
      [&](Context ctx, pdf::CSVDataRequest r) { return generator_->GenerateCSVDataPDF(std::move(ctx), std::move(r)); });
}

namespace {

// Pictures up to this many pixels are drawn in a few milliseconds at most, on
// the thread that serves the request. Larger ones (up to 40 million pixels)
// take up to seconds of CPU: they go to the work pool, so that a client
// asking for many of them cannot take every service thread away from the
// other requests.
constexpr int64_t kInlineDrawingPixels = 1'000'000;

template <typename Draw>
asio::awaitable<Result<std::string>> DrawPicture(const barcodes::Options& opts, Draw draw) {
  // The product is computed in 64 bits so that large widths and heights cannot overflow an int.
  // For example, 1000×1000 = 1,000,000 is drawn inline, while 1000×1001 goes to the work pool.
  if (static_cast<int64_t>(opts.Width) * opts.Height <= kInlineDrawingPixels) co_return draw();
  // `draw` refers to the caller's locals, which stay valid because the calling coroutine waits
  // here until the pool has finished.
  co_return co_await RunOnWorkPool(std::move(draw));
}

}  // namespace

asio::awaitable<void> Handler::GenerateBarcode(Request& req, Response& res) const {
  std::string data = req.Query("data");
  if (data.empty()) {
    respondError(res, 400, "Data is required");
    co_return;
  }
  std::string type = ToLower(req.Query("type"));
  if (type.empty()) type = "code128";
  std::string format = ToLower(req.Query("format"));
  barcodes::Options opts = barcodes::DefaultOptions(type);
  // A width or height is overridden only when QuerySize gives more than 0; otherwise the type's
  // default stays.
  if (int w = QuerySize(req, "width"); w > 0) opts.Width = w;
  if (int h = QuerySize(req, "height"); h > 0) opts.Height = h;
  if (std::string fg = req.Query("fg"); !fg.empty()) opts.Foreground = fg;
  if (std::string bg = req.Query("bg"); !bg.empty()) opts.Background = bg;
  // Any non-empty value other than exactly "true" hides the text; "True" hides it too, since this
  // value is not lowered. Without the parameter, text is shown for every type except qr and
  // datamatrix, which keep their DefaultOptions setting.
  if (std::string text = req.Query("text"); !text.empty()) {
    opts.ShowText = text == "true";
  } else if (type != "qr" && type != "datamatrix") {
    opts.ShowText = true;
  }
  // Only "png", in any letter case since the format was lowered, gives PNG; any other value, or
  // none, gives SVG.
  if (format == "png") {
    auto png = co_await DrawPicture(opts, [&] { return barcodes::GeneratePNG(type, data, opts); });
    if (!png) {
      respondError(res, 500, "Failed to generate PNG: " + png.error().text());
      co_return;
    }
    res.Header().Set("Content-Type", "image/png");
    res.SetStatus(200);
    res.SetBody(std::move(*png));
    // Only pictures that were drawn are counted; failures return before this point.
    if (metrics_) metrics_->Barcode("png");
    co_return;
  }
  auto svg = co_await DrawPicture(opts, [&] { return barcodes::GenerateSVG(type, data, opts); });
  if (!svg) {
    respondError(res, 500, "Failed to generate SVG: " + svg.error().text());
    co_return;
  }
  res.Header().Set("Content-Type", "image/svg+xml");
  res.SetStatus(200);
  res.SetBody(std::move(*svg));
  if (metrics_) metrics_->Barcode("svg");
}

asio::awaitable<void> Handler::HealthCheck(Request&, Response& res) const {
  auto health = pool_->Health();
  boost::json::object pool;
  // Keys ascending, as every free-form object the service writes.
  for (const auto& [key, value] : health) {
    // Integers are written as JSON numbers through double, and booleans as they are; values of any
    // other variant type are left out.
    if (const auto* n = std::get_if<int64_t>(&value)) pool[key] = static_cast<double>(*n);
    if (const auto* b = std::get_if<bool>(&value)) pool[key] = *b;
  }
  boost::json::object body;
  body["status"] = "healthy";
  body["browser_pool"] = std::move(pool);
  // Uptime counts from `g_start`, which is taken when the module loads, not when serving begins.
  body["uptime"] = FormatDuration(Clock::now() - g_start);
  res.Header().Set("Content-Type", "application/json");
  res.SetStatus(200);
  res.SetBody(WriteJson(body));
  co_return;
}

namespace {

void WriteText(Response& res, int status, std::string_view line) {
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.SetStatus(status);
  res.SetBody(std::string(line) + "\n");
}

}  // namespace

asio::awaitable<void> Handler::Livez(Request&, Response& res) const {
  WriteText(res, 200, "ok");
  co_return;
}

asio::awaitable<void> Handler::Readyz(Request&, Response& res) const {
  // Draining is checked first, so the shutdown answer wins even while browsers are alive.
  if (draining_.load(std::memory_order_relaxed)) {
    WriteText(res, 503, "shutting down");
  } else if (pool_->Alive() == 0) {
    WriteText(res, 503, "no browser is alive");
  } else {
    WriteText(res, 200, "ok");
  }
  co_return;
}

asio::awaitable<void> Handler::ServeMetrics(Request&, Response& res) const {
  if (!metrics_) {
    // Without metrics the path answers 404, as if it had no route.
    WriteNotFound(res);
    co_return;
  }
  res.Header().Set("Content-Type", std::string(kMetricsContentType));
  res.SetStatus(200);
  res.SetBody(metrics_->Scrape());
}

std::vector<RouteEntry> ServiceRoutes() {
  // Null pointers are enough here because the router is only described and its handlers are never
  // called.
  auto handler = NewHandler(nullptr, nullptr, nullptr);
  return ServiceRouter(handler->AsEndpoints(handler), RouterConfig{}).Describe();
}

Endpoints Handler::AsEndpoints(std::shared_ptr<const Handler> self) const {
  // Each function holds `self`, so the handler set lives as long as the router keeps any endpoint.
  // The call goes through a pointer to a const member function.
  auto bind = [self](asio::awaitable<void> (Handler::*fn)(Request&, Response&) const) -> HandlerFunc {
    return [self, fn](Request& req, Response& res) { return ((*self).*fn)(req, res); };
  };
  Endpoints e;
  e.HealthCheck = bind(&Handler::HealthCheck);
  e.GeneratePDF = bind(&Handler::GeneratePDF);
  e.HandleTableHTML = bind(&Handler::HandleTableHTML);
  e.HandleTableData = bind(&Handler::HandleTableData);
  e.HandleCSVData = bind(&Handler::HandleCSVData);
  e.GenerateBarcode = bind(&Handler::GenerateBarcode);
  e.Livez = bind(&Handler::Livez);
  e.Readyz = bind(&Handler::Readyz);
  e.Metrics = bind(&Handler::ServeMetrics);
  // The in-flight middleware is set only when there are metrics; otherwise the field keeps its
  // default.
  if (metrics_) e.InFlight = InFlightMiddleware(metrics_);
  return e;
}

}  // namespace qp::api
