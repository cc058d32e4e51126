// The Generator's table operations: tables given as HTML, as columns and
// rows, and as CSV text, all printed with the table template.
#include "base/log.hpp"
#include "base/text.hpp"
#include "pdf/bands.hpp"
#include "pdf/csv_table.hpp"
#include "pdf/generator.hpp"
#include "pdf/page_size.hpp"
#include "pdf/resource_hints.hpp"
#include "pdf/sanitize.hpp"
#include "pdf/table_builder.hpp"
#include "pdf/template.hpp"

namespace qp::pdf {
namespace {

using boost::asio::awaitable;

// Locale used for the template's lang value, pagination labels and band dates when the request
// leaves Locale empty.
constexpr std::string_view kDefaultLocale = "en-US";

// Print options of every table document: backgrounds and the template's own
// @page size; scale and margins left to the print step's defaults.
PDFOptions TableOptions(const std::string& format, bool landscape) {
  // Built afresh on each call; both component processing and the print step receive the same
  // values for one request.
  PDFOptions o;
  o.Format = format;
  o.Landscape = landscape;
  o.PrintBackground = true;
  o.PreferCSSPageSize = true;
  return o;
}

}  // namespace

// The "<table" search is case-sensitive, while the script search runs on a lowercased copy, so
// "<Script" and "<SCRIPT" are refused as well.
Result<void> validateTableHTML(std::string_view table_html) {
  if (table_html.find("<table") == std::string_view::npos) return Error("no table element found");
  if (ToLower(table_html).find("<script") != std::string::npos) return Error("script tags are not allowed");
  return {};
}

// Example: Striped and Bordered set, "<table><tr>" becomes "<table class="table table-striped
// table-bordered"><tr>"; with an existing class="x" the first such attribute becomes class="table
// table-striped table-bordered x".
std::string applyTableStyles(std::string_view html, const TableStyleOptions& options) {
  std::string classes = "table";
  if (options.Striped) classes += " table-striped";
  if (options.Bordered) classes += " table-bordered";
  if (options.Hover) classes += " table-hover";
  std::string out(html);
  // The test looks at the whole text, so a class attribute on any element, not only the table tag,
  // sends the input down the second path.
  if (html.find("class=") == std::string_view::npos) {
    size_t at = html.find("<table");
    if (at != std::string_view::npos) out.replace(at, 6, "<table class=\"" + classes + "\"");
    return out;
  }
  size_t at = html.find("class=\"");
  if (at != std::string_view::npos) out.replace(at, 7, "class=\"" + classes + " ");
  return out;
}

// Runs in order: table check, resource-hint removal, styling, locale default, CSS and page-size
// checks, band dates, custom components, table template, print. Table errors are wrapped as
// "invalid table HTML"; CSS, page-size and template errors are returned unwrapped.
awaitable<Result<std::string>> Generator::GenerateTablePDF(Context ctx, TableHTMLRequest req) const {
  if (auto valid = validateTableHTML(req.TableHTML); !valid) co_return Wrap("invalid table HTML", valid.error());
  auto hintless = removeResourceHints(req.TableHTML);
  if (!hintless) co_return Wrap("invalid table HTML", hintless.error());
  std::string styled = applyTableStyles(*hintless, req.TableOptions);
  // Defaulted before the formatter is made, so labels and band dates follow en-US when no locale
  // is given.
  if (req.Locale.empty()) req.Locale = kDefaultLocale;
  if (auto css = ValidateCSS(req.CSS); !css) co_return css.error();
  auto size = ResolvePageSize(req.PageFormat, req.Landscape, defaults_.get());
  if (!size) co_return size.error();
  locale::Formatter formatter = locale::NewFormatter(req.Locale);
  prepareBandDates(req.Header, req.Footer, req.Timezone, formatter);
  // The message tells that the original text is kept when component processing fails; the result
  // is always a string, so this step cannot end the request.
  styled = co_await processComponents(std::move(styled), "Failed to process custom components in table, using original",
                                      *size, TableOptions(req.PageFormat, req.Landscape));

  TableTemplateData data;
  data.Locale = req.Locale;
  data.TableHTML = std::move(styled);
  data.Header = req.Header;
  data.Footer = req.Footer;
  data.Labels = formatter.GetPaginationLabels();
  data.PageCSS = size->CSS();
  data.CSS = req.CSS;
  auto document = templateBuilder_->BuildTableHTML(data);
  if (!document) co_return document.error();

  // Header, Footer and labels are moved only now, after BuildTableHTML has read its copies in
  // data.
  co_return co_await printBorrowed(std::move(ctx), std::move(*document), req.OutputHTML,
                                   TableOptions(req.PageFormat, req.Landscape), std::move(req.Header),
                                   std::move(req.Footer), std::move(data.Labels));
}

awaitable<Result<std::string>> Generator::GenerateTableDataPDF(Context ctx, TableDataRequest req) const {
  // The cheap checks come first: a request that fails them draws no code.
  if (auto css = ValidateCSS(req.CSS); !css) co_return css.error();
  auto size = ResolvePageSize(req.PageFormat, req.Landscape, defaults_.get());
  if (!size) co_return size.error();
  // Cells are formatted with the locale exactly as given; the document itself
  // falls back to en-US.
  locale::Formatter cell_formatter = locale::NewFormatter(req.Locale);
  // BuildTable reads the request before its Locale is defaulted, so cells see the locale exactly
  // as sent.
  auto table = NewTableBuilder(cell_formatter).BuildTable(req);
  if (!table) co_return Wrap("failed to build table HTML", table.error());
  if (req.Locale.empty()) req.Locale = kDefaultLocale;
  locale::Formatter formatter = locale::NewFormatter(req.Locale);
  prepareBandDates(req.Header, req.Footer, req.Timezone, formatter);
  std::string table_html =
      co_await processComponents(std::move(*table), "Failed to process custom components in table data, using original",
                                 *size, TableOptions(req.PageFormat, req.Landscape));

  TableTemplateData data;
  data.Locale = req.Locale;
  data.TableHTML = std::move(table_html);
  data.Header = req.Header;
  data.Footer = req.Footer;
  data.Labels = formatter.GetPaginationLabels();
  data.PageCSS = size->CSS();
  data.CSS = req.CSS;
  auto document = templateBuilder_->BuildTableHTML(data);
  // Unlike GenerateTablePDF, a template error here is wrapped with its own prefix.
  if (!document) co_return Wrap("failed to build table template", document.error());

  co_return co_await printBorrowed(std::move(ctx), std::move(*document), req.OutputHTML,
                                   TableOptions(req.PageFormat, req.Landscape), std::move(req.Header),
                                   std::move(req.Footer), std::move(data.Labels));
}

// CSV text is turned into a column-and-row request; all checks, building and printing then happen
// in GenerateTableDataPDF.
awaitable<Result<std::string>> Generator::GenerateCSVDataPDF(Context ctx, CSVDataRequest req) const {
  auto table = transformCSVToTableRequest(req);
  if (!table) co_return Wrap("failed to transform CSV data", table.error());
  co_return co_await GenerateTableDataPDF(std::move(ctx), std::move(*table));
}

}  // namespace qp::pdf
