// Documents that carry only the part of the icons sheet they use print
// exactly as they do with the whole sheet: page 1 rendered pixel for pixel.
#include <sys/stat.h>

#include <chrono>

#include "browser_env.hpp"
#include "cdp/page.hpp"
#include "pdf/template.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Opens a fresh page and runs every step under one 60 s context: set the HTML, wait for the load,
// print with backgrounds, then read the PDF stream into a string. Each step runs only if the one
// before it succeeded, so the error returned is the first one hit.
asio::awaitable<Result<std::string>> PrintOnNewPage(cdp::Browser& b, std::string html) {
  Context ctx = Context().WithTimeout(60s);
  auto page = co_await b.NewPage(ctx);
  if (!page) co_return page.error();
  cdp::PrintParams params;
  params.paper_width = 8.27;
  params.paper_height = 11.69;
  params.print_background = true;
  std::string pdf;
  Result<void> r = co_await page->SetDocumentContent(std::move(html), ctx);
  if (r) r = co_await page->WaitLoad(ctx);
  if (r) {
    auto stream = co_await page->PrintToPDF(ctx, params);
    if (!stream) {
      r = stream.error();
    } else {
      r = co_await page->ReadStream(ctx, *stream, &pdf);
    }
  }
  // Runs on every path once the page exists, failed or not, so a failing document still leaves no
  // open page behind in the shared browser.
  co_await page->Close();
  if (!r) co_return r.error();
  co_return pdf;
}

// Page 1 as a PPM image (its bytes), at 100 dpi.
std::string RenderFirstPage(const std::string& pdf, const std::string& name) {
  // With -singlefile, pdftoppm writes prefix.ppm with no page-number suffix, so the name is known
  // in advance. If rendering fails, the file cannot be opened and an empty string comes back,
  // which the size check on the whole-sheet image then catches.
  const std::string path = WriteTemp(name + ".pdf", pdf);
  const std::string prefix = TestTempDir() + "/" + name;
  Shell("pdftoppm -r 100 -f 1 -l 1 -singlefile " + path + " " + prefix + " 2>&1");
  std::ifstream in(prefix + ".ppm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IconSheetPrinting, TrimmedSheetPrintsPixelForPixelAsTheWholeOne) {
  auto browser = LaunchChromium();
  ASSERT_NE(browser, nullptr);

  // A builder whose icons sheet is empty: what the page looks like without
  // any icon drawn.
  const std::string bare = TestTempDir() + "/bare-assets";
  ::mkdir(bare.c_str(), 0700);
  // The third builder differs from the first only in its second directory, and that directory
  // holds this empty sheet. The second builder differs from the first only in asking for the whole
  // sheet.
  WriteTemp("bare-assets/bootstrap-icons.css", "");
  auto trimmed = pdf::TemplateBuilder::New("/nonexistent", "/nonexistent");
  auto whole = pdf::TemplateBuilder::New("/nonexistent", "/nonexistent", pdf::IconSheetUse::kWhole);
  auto none = pdf::TemplateBuilder::New("/nonexistent", bare);
  ASSERT_TRUE(trimmed && whole && none);

  // The no-icons case puts "bi" inside plain text and uses ordinary utility classes, so the
  // trimmed and the whole documents must still print alike when no icon is used. draws_icons says
  // whether the bare print must differ.
  struct Case {
    const char* name;
    std::string content;
    std::string css;
    bool draws_icons;
  } cases[] = {
      {"icons",
       "<h1 class=\"mb-3\"><i class=\"bi bi-receipt\"></i> Invoice 2025-0042</h1>"
       "<div class=\"box\"><p>Due <span><b><i class=\"bi bi-alarm-fill\"></i></b></span> soon</p></div>"
       "<p class=\"stamp\">Paid</p><p><i class=\"bi-star-fill big\"></i> <i class=\"bi bi-check\"></i></p>",
       ".stamp::before{font-family:\"bootstrap-icons\";content:\"\\f26a\";font-size:28px;margin-right:6px}"
       ".bi-alarm-fill{color:#c00;font-size:36px}.big{font-size:48px;color:#d4a000}",
       true},
      {"no-icons",
       "<h1>Quarterly report</h1><p class=\"text-muted\">Obi's bikes, bi-annual figures</p>"
       "<table><tr><th>Item</th><th class=\"text-end\">Amount</th></tr><tr><td>Wheels</td>"
       "<td class=\"text-end fw-bold\">1,200.00</td></tr></table>",
       "h1{color:navy}td,th{border:1px solid #999;padding:4px}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pdf::TemplateData data;
    data.Locale = "en-US";
    data.Content = c.content;
    data.CSS = c.css;
    auto small = (*trimmed)->BuildHTML(data);
    auto full = (*whole)->BuildHTML(data);
    auto bareDoc = (*none)->BuildHTML(data);
    ASSERT_TRUE(small && full && bareDoc);
    // The trimmed document must be more than 80000 bytes shorter: with a whole document of 100000
    // bytes, the trimmed one may be at most 19999.
    EXPECT_LT(small->size() + 80000, full->size()) << "the document was not trimmed";

    auto small_pdf = TestRuntime().Run(PrintOnNewPage(*browser, *small));
    auto full_pdf = TestRuntime().Run(PrintOnNewPage(*browser, *full));
    auto bare_pdf = TestRuntime().Run(PrintOnNewPage(*browser, *bareDoc));
    ASSERT_TRUE(small_pdf && full_pdf && bare_pdf);
    const std::string small_png = RenderFirstPage(*small_pdf, std::string(c.name) + "-trimmed");
    const std::string full_png = RenderFirstPage(*full_pdf, std::string(c.name) + "-whole");
    const std::string bare_png = RenderFirstPage(*bare_pdf, std::string(c.name) + "-bare");
    // Guards the equality check below: two failed renders would both be empty and compare equal.
    ASSERT_GT(full_png.size(), 100000u) << "page 1 did not render";
    // Compares the whole PPM byte for byte, header included, so the page size and every pixel must
    // match.
    EXPECT_TRUE(small_png == full_png) << "page 1 differs from the whole sheet's";
    // The icons do draw: without the sheet the page looks different, so the
    // comparison above would see a missing rule.
    EXPECT_EQ(bare_png != full_png, c.draws_icons);
  }
  TestRuntime().Run(browser->Close());
}

}  // namespace
}  // namespace qp::testing
