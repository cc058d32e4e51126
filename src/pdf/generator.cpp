#include "pdf/generator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cdp/browser.hpp"
#include "config/image_store.hpp"
#include "pdf/bands.hpp"
#include "pdf/component_processor.hpp"
#include "pdf/csv_table.hpp"
#include "pdf/data_uri.hpp"
#include "pdf/page_size.hpp"
#include "pdf/pool.hpp"
#include "pdf/sanitize.hpp"
#include "pdf/table_builder.hpp"
#include "pdf/template.hpp"

namespace qp::pdf {
namespace {

using boost::asio::awaitable;

constexpr double kDefaultScale = 1;
constexpr double kDefaultMarginTopBottom = 0.8;
constexpr double kDefaultMarginLeftRight = 0.6;
// Page creation, content setting and closing are not bound by the caller;
// a browser that stops answering must still not hang a generation forever.
constexpr auto kInternalLimit = std::chrono::seconds(60);
double orDefault(double v, double fallback) { return v == 0 ? fallback : v; }

// A borrowed browser goes back to the pool on every path, exceptions included;
// a suspect one (see MayHaveHung) through the pool's probe.
struct GiveBack {
  BrowserPool& pool;
  BrowserPtr browser;
  bool suspect = false;
  ~GiveBack() {
    if (suspect) {
      pool.PutSuspect(std::move(browser));
    } else {
      pool.Put(std::move(browser));
    }
  }
};

std::string SourceLabel(const Context& ctx) {
  if (const std::any* v = ctx.Value(SourceContextKey)) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "unknown";
}

// Writes the intermediate HTML (created or truncated, rw-r--r--); a failure
// is logged and the generation goes on.
void SaveIntermediateHTML(const std::string& path, const std::string& html) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string err;
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
  } else {
    const char* p = html.data();
    size_t left = html.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = "write " + path + ": " + std::strerror(errno);
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + std::strerror(errno);
  }
  if (!err.empty()) log::Error().Err(err).Str("path", path).Msg("Failed to save intermediate HTML");
}

// A context bounded by the caller's deadline, or by the internal limit when
// the caller set none.
Context Bounded(const Context& ctx) { return ctx.Deadline() ? ctx : ctx.WithTimeout(kInternalLimit); }

// The caller's deadline without its cancellation, for the steps a caller
// going away does not interrupt: a stuck browser must not hold them past it.
Context DeadlineOnly(const Context& ctx) {
  if (auto d = ctx.Deadline()) return Context().WithDeadline(*d);
  return Context().WithTimeout(kInternalLimit);
}

// A generation that failed once its context had ended, or on a time limit,
// may have left its browser stuck.
bool MayHaveHung(const Context& ctx, const Result<std::string>& result) {
  return !result && (ctx.Done() || Is(result.error(), ErrDeadlineExceeded()));
}

std::string_view SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return url.substr(0, colon);
}

// The request filter: stored images are served, data URLs continue, every
// other http and https request fails, anything else continues.
awaitable<cdp::RequestAnswer> FilterRequest(std::shared_ptr<config::ImageStore> store, cdp::PausedRequest req) {
  std::string scheme = ToLower(SchemeOf(req.url));
  log::Debug().Str("scheme", scheme).Msg("Hijack Request");
  if (store) {
    if (auto table = store->GetReplacements()) {
      if (auto it = table->find(req.url); it != table->end()) {
        auto uri = parseDataURI(it->second);
        if (uri) {
          log::Debug().Str("url", req.url).Msg("Serving replaced image");
          co_return cdp::RequestAnswer::Fulfill(200, {{"Content-Type", uri->mime_type}}, std::move(uri->data));
        }
        log::Error().Err(uri.error()).Str("url", req.url).Msg("Failed to parse replacement data URI");
      }
    }
  }
  if (scheme == "http" || scheme == "https") {
    log::Debug().Str("url", req.url).Msg("Blocked external resource");
    co_return cdp::RequestAnswer::Fail("BlockedByClient");
  }
  co_return cdp::RequestAnswer::Continue();
}

}  // namespace

Generator::Generator(std::shared_ptr<BrowserPool> pool, std::shared_ptr<const TemplateBuilder> templates,
                     std::shared_ptr<const config::PDFDefaults> defaults, std::shared_ptr<config::ImageStore> images)
    : pool_(std::move(pool)),
      templateBuilder_(std::move(templates)),
      defaults_(std::move(defaults)),
      imageStore_(std::move(images)),
      sanitizer_(std::make_unique<Sanitizer>(newSanitizer())) {}

Generator::~Generator() = default;

std::shared_ptr<const Generator> NewGenerator(std::shared_ptr<BrowserPool> pool,
                                              std::shared_ptr<const TemplateBuilder> templates,
                                              std::shared_ptr<const config::PDFDefaults> defaults,
                                              std::shared_ptr<config::ImageStore> images) {
  return std::make_shared<Generator>(std::move(pool), std::move(templates), std::move(defaults), std::move(images));
}

void Generator::applyDefaults(PDFOptions& o) const {
  if (!defaults_) return;
  if (o.Format.empty()) o.Format = defaults_->DefaultFormat;
  if (o.Scale == 0) o.Scale = defaults_->Scale;
  if (o.MarginTop == 0) o.MarginTop = defaults_->Margins.Top;
  if (o.MarginBottom == 0) o.MarginBottom = defaults_->Margins.Bottom;
  if (o.MarginLeft == 0) o.MarginLeft = defaults_->Margins.Left;
  if (o.MarginRight == 0) o.MarginRight = defaults_->Margins.Right;
}

std::string Generator::processComponents(const std::string& html, std::string_view warn_message) const {
  std::shared_ptr<const config::ImageReplacements> replacements;
  if (imageStore_) replacements = imageStore_->GetReplacements();
  if (!MayNeedComponentProcessing(html, replacements.get())) return html;
  auto processed = ProcessComponentsWith(html, replacements.get());
  if (!processed) {
    log::Warn().Err(processed.error()).Msg(warn_message);
    return html;
  }
  return std::move(*processed);
}

awaitable<Result<std::string>> Generator::Generate(Context ctx, GenerateRequest req) const {
  const auto start = Clock::now();
  const std::string source = SourceLabel(ctx);
  const int64_t input_size = static_cast<int64_t>(req.HTML.size());
  Result<std::string> result = Error("generation did not finish");
  try {
    result = co_await generate(std::move(ctx), std::move(req));
  } catch (...) {
    log::Error()
        .Err("generation ended by an exception")
        .Str("source", source)
        .Int("input_size_bytes", input_size)
        .Int("output_size_bytes", 0)
        .Bool("success", false)
        .Dur("duration", Clock::now() - start)
        .Msg("PDF Generation Finished");
    throw;
  }
  auto event = result ? log::Info() : log::Error();
  if (!result) event.Err(result.error());
  event.Str("source", source)
      .Int("input_size_bytes", input_size)
      .Int("output_size_bytes", result ? static_cast<int64_t>(result->size()) : 0)
      .Bool("success", static_cast<bool>(result))
      .Dur("duration", Clock::now() - start)
      .Msg("PDF Generation Finished");
  co_return result;
}

awaitable<Result<std::string>> Generator::generate(Context ctx, GenerateRequest req) const {
  if (auto css = ValidateCSS(req.CSS); !css) co_return css.error();
  std::string html = sanitizer_->Sanitize(req.HTML);
  applyDefaults(req.Options);

  locale::Formatter formatter = locale::NewFormatter(req.Locale);
  prepareBandDates(req.Header, req.Footer, req.Timezone, formatter);

  html = processComponents(html, "Failed to process custom components in content, using original");

  TemplateData data;
  data.Locale = req.Locale;
  data.Content = std::move(html);
  data.Header = req.Header;
  data.Footer = req.Footer;
  data.CSS = req.CSS;
  data.Labels = formatter.GetPaginationLabels();

  co_return co_await printBuilt(
      std::move(ctx),
      [&]() -> Result<std::string> {
        auto document = templateBuilder_->BuildHTML(std::move(data));
        if (!document) return Wrap("template build failed", document.error());
        return std::move(*document);
      },
      req.OutputHTML, std::move(req.Options), std::move(req.Header), std::move(req.Footer),
      formatter.GetPaginationLabels());
}

awaitable<Result<std::string>> Generator::printBorrowed(Context ctx, std::string html, const std::string& out_html,
                                                        PDFOptions options, HeaderConfig header, FooterConfig footer,
                                                        locale::PaginationLabels labels) const {
  co_return co_await printBuilt(
      std::move(ctx), [&]() -> Result<std::string> { return std::move(html); }, out_html, std::move(options),
      std::move(header), std::move(footer), std::move(labels));
}

awaitable<Result<std::string>> Generator::printBuilt(Context ctx, const std::function<Result<std::string>()>& build,
                                                     const std::string& out_html, PDFOptions options,
                                                     HeaderConfig header, FooterConfig footer,
                                                     locale::PaginationLabels labels) const {
  // Asked for the intermediate file, the document is built and written before
  // a browser is awaited, so the file is there to look at even when no
  // browser comes. Otherwise the browser is awaited first: the base template
  // carries the icons sheet (a quarter of a megabyte), and requests queued
  // for a browser must not each hold a document of their own meanwhile.
  std::optional<std::string> document;
  if (!out_html.empty()) {
    auto built = build();
    if (!built) co_return built.error();
    document = std::move(*built);
    SaveIntermediateHTML(out_html, *document);
  }
  auto browser = co_await pool_->Get(ctx);
  if (!browser) co_return Wrap("failed to get browser", browser.error());
  GiveBack give_back{*pool_, *browser};
  if (!document) {
    auto built = build();
    if (!built) co_return built.error();
    document = std::move(*built);
  }
  auto result = co_await generateWithBrowser(ctx, **browser, std::move(*document), std::move(options),
                                             std::move(header), std::move(footer), std::move(labels));
  give_back.suspect = MayHaveHung(ctx, result);
  co_return result;
}

awaitable<Result<std::string>> Generator::generateWithBrowser(Context ctx, cdp::Browser& browser, std::string html,
                                                              PDFOptions options, HeaderConfig header,
                                                              FooterConfig footer,
                                                              locale::PaginationLabels labels) const {
  log::Debug().Str("html", html).Msg("HTML Content to Browser");

  // A renderer answers a URL it has loaded before from its memory cache
  // without asking the filter again: a page whose documents were served
  // stored images from an older table must not print this one.
  std::shared_ptr<const void> served_from;
  if (imageStore_) served_from = imageStore_->GetReplacements();
  auto opened = co_await browser.TakePage(Bounded(ctx), std::move(served_from));
  if (!opened) co_return Wrap("failed to create page", opened.error());
  cdp::Page page = std::move(*opened);

  std::shared_ptr<config::ImageStore> store = imageStore_;
  cdp::RequestHandler filter = [store](cdp::PausedRequest req) { return FilterRequest(store, std::move(req)); };

  Result<std::string> result = Error("print step did not finish");
  std::exception_ptr fault;
  try {
    result = co_await [&]() -> awaitable<Result<std::string>> {
      if (auto on = co_await page.EnableInterception(filter, DeadlineOnly(ctx)); !on) {
        co_return Wrap("failed to enable request interception", on.error());
      }
      if (auto set = co_await page.SetDocumentContent(std::move(html), DeadlineOnly(ctx)); !set) {
        co_return Wrap("failed to set content", set.error());
      }
      if (auto loaded = co_await page.WaitLoad(ctx); !loaded) co_return Wrap("wait load failed", loaded.error());

      auto size = ResolvePageSize(options.Format, options.Landscape, defaults_.get());
      if (!size) co_return size.error();

      cdp::PrintParams params;
      params.display_header_footer = !(header.IsEmpty() && footer.IsEmpty());
      params.print_background = options.PrintBackground;
      params.scale = orDefault(options.Scale, kDefaultScale);
      params.paper_width = size->Width;
      params.paper_height = size->Height;
      params.margin_top = orDefault(options.MarginTop, kDefaultMarginTopBottom);
      params.margin_bottom = orDefault(options.MarginBottom, kDefaultMarginTopBottom);
      params.margin_left = orDefault(options.MarginLeft, kDefaultMarginLeftRight);
      params.margin_right = orDefault(options.MarginRight, kDefaultMarginLeftRight);
      params.header_template = buildHeaderTemplate(header);
      params.footer_template = buildFooterTemplate(footer, labels);
      params.prefer_css_page_size = options.PreferCSSPageSize;

      auto stream = co_await page.PrintToPDF(ctx, std::move(params));
      if (!stream) co_return Wrap("pdf generation failed", stream.error());
      std::string pdf;
      if (auto read = co_await page.ReadStream(ctx, std::move(*stream), &pdf); !read) {
        co_return Wrap("failed to read pdf stream", read.error());
      }
      co_return pdf;
    }();
  } catch (...) {
    fault = std::current_exception();
  }
  // A page whose document finished cleanly stays open, filter and all, for
  // the browser's next document; any other goes, closed in the background,
  // so the answer does not wait for it (nor, at a deadline, for a browser
  // that may be stuck: the pool's probe finds that out).
  browser.ReturnPage(std::move(page), result && !fault);
  if (fault) std::rethrow_exception(fault);
  co_return result;
}

}  // namespace qp::pdf
