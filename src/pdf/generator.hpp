// Generator: the centre of the rendering library. Cleans, templates and
// prints documents in pooled browsers.
//
//   Generate(ctx, GenerateRequest)            HTML document  -> PDF bytes
//   GenerateTablePDF(ctx, TableHTMLRequest)   table as HTML  -> PDF bytes
//   GenerateTableDataPDF(ctx, TableDataRequest) columns/rows -> PDF bytes
//   GenerateCSVDataPDF(ctx, CSVDataRequest)   CSV text       -> PDF bytes
//
// Each operation borrows one browser for its print step and gives it back on
// every path; each print sets the document into the browser's working page
// (cdp::Browser::TakePage), serves it through a request filter that blocks
// the network and serves stored images, prints to a PDF stream and hands
// the page back for the next document, or to be replaced when anything went
// wrong. Built once, read-only afterwards, and shared by every concurrent
// call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/pdf_defaults.hpp"
#include "locale/formatter.hpp"
#include "pdf/records.hpp"

namespace qp::cdp {
class Browser;
}
namespace qp::config {
class ImageStore;
}

namespace qp::pdf {

class BrowserPool;
class Sanitizer;
class TemplateBuilder;

class Generator {
 public:
  Generator(std::shared_ptr<BrowserPool> pool, std::shared_ptr<const TemplateBuilder> templates,
            std::shared_ptr<const config::PDFDefaults> defaults, std::shared_ptr<config::ImageStore> images);
  ~Generator();

  boost::asio::awaitable<Result<std::string>> Generate(Context ctx, GenerateRequest req) const;
  boost::asio::awaitable<Result<std::string>> GenerateTablePDF(Context ctx, TableHTMLRequest req) const;
  boost::asio::awaitable<Result<std::string>> GenerateTableDataPDF(Context ctx, TableDataRequest req) const;
  boost::asio::awaitable<Result<std::string>> GenerateCSVDataPDF(Context ctx, CSVDataRequest req) const;

  // The print step shared by every operation: `html` is the whole document;
  // the browser is borrowed and returned by the caller.
  boost::asio::awaitable<Result<std::string>> generateWithBrowser(Context ctx, cdp::Browser& browser,
                                                                  std::string html, PDFOptions options,
                                                                  HeaderConfig header, FooterConfig footer,
                                                                  locale::PaginationLabels labels) const;

 private:
  void applyDefaults(PDFOptions& options) const;
  boost::asio::awaitable<Result<std::string>> generate(Context ctx, GenerateRequest req) const;
  boost::asio::awaitable<Result<std::string>> printBorrowed(Context ctx, std::string html, const std::string& out_html,
                                                            PDFOptions options, HeaderConfig header,
                                                            FooterConfig footer,
                                                            locale::PaginationLabels labels) const;
  // Borrows a browser and prints the document `build` makes (called once).
  boost::asio::awaitable<Result<std::string>> printBuilt(Context ctx,
                                                         const std::function<Result<std::string>()>& build,
                                                         const std::string& out_html, PDFOptions options,
                                                         HeaderConfig header, FooterConfig footer,
                                                         locale::PaginationLabels labels) const;
  std::string processComponents(const std::string& html, std::string_view warn_message) const;

  std::shared_ptr<BrowserPool> pool_;
  std::shared_ptr<const TemplateBuilder> templateBuilder_;
  std::shared_ptr<const config::PDFDefaults> defaults_;
  std::shared_ptr<config::ImageStore> imageStore_;
  std::unique_ptr<Sanitizer> sanitizer_;
};

std::shared_ptr<const Generator> NewGenerator(std::shared_ptr<BrowserPool> pool,
                                              std::shared_ptr<const TemplateBuilder> templates,
                                              std::shared_ptr<const config::PDFDefaults> defaults,
                                              std::shared_ptr<config::ImageStore> images);

// Table HTML checks and classes of table documents.
Result<void> validateTableHTML(std::string_view table_html);
std::string applyTableStyles(std::string_view table_html, const TableStyleOptions& options);

}  // namespace qp::pdf
