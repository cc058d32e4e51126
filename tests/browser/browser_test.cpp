// The DevTools client against the real Chromium: printing, interception,
// a browser that dies under a pending call, clean shutdown, and how long a
// browser keeps its working page.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "browser_env.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cdp/connection.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A tiny uncompressed 24-bit BMP of the given size: an image format the
// browser decodes that needs no encoder library.
std::string Bmp(int w, int h) {
  // Each BMP row is padded to a multiple of 4 bytes. For w = 5, the 15 bytes of pixels become (15
  // + 3) & ~3 = 16.
  int row = (w * 3 + 3) & ~3;
  int pixels = row * h;
  std::string b;
  // BMP fields are little-endian, so the low byte goes first.
  auto u16 = [&](uint32_t v) { b += char(v & 0xff), b += char(v >> 8 & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  b += "BM";
  // File header: "BM", the total size, a reserved zero, and the pixel offset 54. That offset is
  // these 14 bytes plus the 40-byte info header that follows.
  u32(54 + pixels), u32(0), u32(54);
  // Info header of 40 bytes: its own size, width, height, one plane, 24 bits per pixel, no
  // compression, the pixel data size, resolution, and zero palette counts.
  u32(40), u32(w), u32(h), u16(1), u16(24), u32(0), u32(pixels), u32(2835), u32(2835), u32(0), u32(0);
  for (int y = 0; y < h; ++y) {
    // Every pixel gets the same three colour bytes, so the image is a plain block of one colour.
    for (int x = 0; x < w; ++x) b += "\x20\x40\xc0";
    b.append(row - w * 3, '\0');
  }
  return b;
}

// Standard Base64 with = padding, used to embed a BMP in a data: URL.
std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full 3-byte group becomes four 6-bit indices, high bits first.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[v >> s & 63];
  }
  // One or two leftover bytes are padded. For example "Ma" gives v = 0x4D6100, indices 19, 22 and
  // 4, and so "TWE=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Paper size in inches. At 72 points per inch this is 595.4 by 841.7 pt, the size pdfinfo is
// checked against below.
cdp::PrintParams A4() {
  cdp::PrintParams p;
  p.paper_width = 8.27;
  p.paper_height = 11.69;
  return p;
}

// Opens a page, sets the document, waits, prints and reads the PDF back.
asio::awaitable<Result<std::string>> PrintDocument(cdp::Browser& b, std::string html, cdp::RequestHandler filter,
                                                   cdp::PrintParams params) {
  // One 30 s deadline covers the load wait, the print and the reading of the stream.
  Context ctx = Context().WithTimeout(30s);
  auto page = co_await b.NewPage();
  if (!page) co_return Wrap("failed to create page", page.error());
  std::string pdf;
  std::optional<Error> err;
  // A null filter leaves interception off.
  if (filter) {
    if (auto r = co_await page->EnableInterception(filter); !r) err = r.error();
  }
  // Steps after the first failure are skipped, but the page is still cleaned up below.
  if (!err) {
    if (auto r = co_await page->SetDocumentContent(std::move(html)); !r) err = Wrap("failed to set content", r.error());
  }
  if (!err) {
    if (auto r = co_await page->WaitLoad(ctx); !r) err = Wrap("wait load failed", r.error());
  }
  if (!err) {
    auto stream = co_await page->PrintToPDF(ctx, params);
    if (!stream) {
      err = Wrap("pdf generation failed", stream.error());
    } else if (auto r = co_await page->ReadStream(ctx, *stream, &pdf); !r) {
      err = Wrap("failed to read pdf stream", r.error());
    }
  }
  // Interception is turned off and the page closed on every path, with their results ignored,
  // before the first error is returned.
  co_await page->DisableInterception();
  co_await page->Close();
  if (err) co_return *err;
  co_return Result<std::string>(boost::system::in_place_value, std::move(pdf));
}

class BrowserTest : public ::testing::Test {
 protected:
  // Every test gets a fresh browser on the shared runtime; a failed launch stops the test here.
  void SetUp() override {
    browser_ = LaunchChromium();
    ASSERT_NE(browser_, nullptr);
  }
  void TearDown() override {
    if (browser_) TestRuntime().Run(browser_->Close());
  }
  // On failure the error is recorded and an empty string returned, so the later checks fail
  // instead of crashing.
  std::string Print(std::string html, cdp::RequestHandler filter = nullptr, cdp::PrintParams p = A4()) {
    auto r = TestRuntime().Run(PrintDocument(*browser_, std::move(html), std::move(filter), p));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::string();
  }
  std::shared_ptr<cdp::Browser> browser_;
};

TEST_F(BrowserTest, PrintsDocumentsOnOneBrowserWithTheDefaultEmulation) {
  // Several MB of document in one Page.setDocumentContent message.
  std::string filler = "<!--" + std::string(6 << 20, 'x') + "-->";
  // The script writes the user agent, viewport width, language and touch points into the page, so
  // pdftotext can read back what the browser reported.
  std::string html =
      "<!DOCTYPE html><html><head><title>t</title></head><body>" + filler +
      "<p>First page of quire</p><p style='break-before: page'>Second page</p>"
      "<p id=env></p><script>document.getElementById('env').textContent ="
      " 'ua=' + navigator.userAgent + ' width=' + innerWidth + ' lang=' + navigator.language +"
      " ' touch=' + navigator.maxTouchPoints;</script></body></html>";
  std::string pdf = Print(html);
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
  std::string path = WriteTemp("first.pdf", pdf);
  std::string info = Shell("pdfinfo " + path);
  // The break-before rule splits the text over exactly two pages.
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Pages:\s+2\n)"))) << info;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)"))) << info;
  EXPECT_NEAR(std::stod(m[1]), 595.4, 1.0);
  EXPECT_NEAR(std::stod(m[2]), 841.7, 1.0);
  std::string text = Shell("pdftotext -layout " + path + " -");
  EXPECT_NE(text.find("First page of quire"), std::string::npos) << text;
  EXPECT_NE(text.find("Second page"), std::string::npos) << text;
  // A 1280-pixel viewport and English language come from the default emulation.
  EXPECT_NE(text.find("width=1280"), std::string::npos) << text;
  EXPECT_NE(text.find("lang=en"), std::string::npos) << text;
  EXPECT_NE(text.find("Chrome/"), std::string::npos) << text;
  EXPECT_EQ(text.find("Headless"), std::string::npos) << "pages announce a desktop browser: " << text;

  // The next document on a page opened ahead of time, in landscape letter.
  browser_->PreparePage();
  cdp::PrintParams letter;
  letter.paper_width = 11;
  // Landscape US letter, 11 by 8.5 inches, which prints as 792 by 612 pt.
  letter.paper_height = 8.5;
  letter.print_background = true;
  std::string second = Print("<p>Another document</p>", nullptr, letter);
  std::string path2 = WriteTemp("second.pdf", second);
  std::string info2 = Shell("pdfinfo " + path2);
  EXPECT_TRUE(std::regex_search(info2, std::regex(R"(Page size:\s+792 x 612 pts)"))) << info2;
  EXPECT_NE(Shell("pdftotext " + path2 + " -").find("Another document"), std::string::npos);
}

TEST_F(BrowserTest, InterceptionBlocksServesAndLetsDataThrough) {
  const std::string served = "http://replaced.example/five.bmp";
  std::mutex mu;
  std::vector<std::string> seen;
  // The handler runs on the runtime's threads while the test thread reads seen afterwards, so mu
  // guards it.
  cdp::RequestHandler filter = [&](cdp::PausedRequest r) -> asio::awaitable<cdp::RequestAnswer> {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.url);
    }
    if (r.url == served) {
      // A slow answer: the load wait must still wait for this image, although
      // the document's ready state reads "complete" long before.
      asio::steady_timer t(co_await asio::this_coro::executor, 700ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return cdp::RequestAnswer::Fulfill(200, {{"Content-Type", "image/bmp"}}, Bmp(5, 4));
    }
    // Any other http or https request fails; data: URLs and anything else continue to the browser.
    if (r.url.rfind("http:", 0) == 0 || r.url.rfind("https:", 0) == 0) {
      co_return cdp::RequestAnswer::Fail("BlockedByClient");
    }
    co_return cdp::RequestAnswer::Continue();
  };
  std::string html =
      "<html><body>"
      "<img src='data:image/bmp;base64," + Base64(Bmp(3, 2)) + "' style='width:60px;height:40px'>"
      "<img src='" + served + "' style='width:60px;height:40px'>"
      // No box and no alt text: a blocked image leaves nothing, not even the
      // broken-image icon.
      "<img src='https://blocked.example/seven.bmp' alt=''>"
      "<p>images</p></body></html>";
  std::string pdf = Print(html, filter);
  // pdfimages lists each embedded image, so only images that actually loaded appear.
  std::string list = Shell("pdfimages -list " + WriteTemp("images.pdf", pdf));
  // Columns: page num type width height ...
  std::vector<std::pair<int, int>> sizes;
  // Captures the width and height columns from rows that start with a page number and an image
  // number.
  std::regex row(R"(^\s*\d+\s+\d+\s+\w+\s+(\d+)\s+(\d+))");
  std::istringstream lines(list);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, row)) sizes.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
  }
  // Sorting makes the comparison independent of the order in which the images are listed.
  std::sort(sizes.begin(), sizes.end());
  // The blocked image must be absent; only the 3×2 data image and the delayed 5×4 served image
  // remain.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{3, 2}, {5, 4}})) << list;
  std::lock_guard lock(mu);
  // Both the served request and the blocked request must have passed through the filter.
  EXPECT_NE(std::find(seen.begin(), seen.end(), served), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "https://blocked.example/seven.bmp"), seen.end());
}

// A filter that takes its time: the image it holds keeps the page from
// finishing its load, while no thread waits for it.
cdp::RequestHandler SlowFilter(std::chrono::milliseconds delay) {
  // Fails the request only after the delay, so the load stays pending until then without holding a
  // thread.
  return [delay](cdp::PausedRequest) -> asio::awaitable<cdp::RequestAnswer> {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return cdp::RequestAnswer::Fail("BlockedByClient");
  };
}

// `make_ctx` gives the context of the load wait, made when the wait begins.
asio::awaitable<Result<void>> LoadHeldBack(cdp::Browser& b, std::function<Context()> make_ctx,
                                           std::function<void()> while_waiting) {
  auto page = co_await b.NewPage();
  if (!page) co_return page.error();
  // Ten seconds outlasts every deadline these tests set, so the load cannot finish first.
  auto enabled = co_await page->EnableInterception(SlowFilter(10s));
  if (!enabled) co_return enabled.error();
  auto set = co_await page->SetDocumentContent("<img src='http://slow.example/x.png'>");
  if (!set) co_return set.error();
  // Runs after the document is set and before the wait, so a timer it starts overlaps the pending
  // load.
  if (while_waiting) while_waiting();
  auto r = co_await page->WaitLoad(make_ctx());
  // Clean-up runs whether or not the wait failed; its results are ignored and the wait's result is
  // returned.
  co_await page->DisableInterception();
  co_await page->Close();
  co_return r;
}

// Runs fn on a detached thread after d, without blocking the runtime.
void Later(std::chrono::milliseconds d, std::function<void()> fn) {
  std::thread([d, fn] {
    std::this_thread::sleep_for(d);
    fn();
  }).detach();
}

TEST_F(BrowserTest, WaitLoadEndsWithTheContextsError) {
  std::chrono::steady_clock::time_point start;
  // start is taken when the context is made, so the measured time leaves out opening the page and
  // setting the document.
  auto r = TestRuntime().Run(LoadHeldBack(*browser_, [&] {
    start = std::chrono::steady_clock::now();
    return Context().WithTimeout(300ms);
  }, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "ends at the 300 ms deadline, not at some later bound";

  Context canceled = Context().WithCancel();
  r = TestRuntime().Run(LoadHeldBack(*browser_, [canceled] { return canceled; },
                                        [canceled] { Later(200ms, [canceled] { canceled.Cancel(); }); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // The browser is still fine for the next document.
  EXPECT_TRUE(browser_->Alive());
  EXPECT_NE(Shell("pdftotext " + WriteTemp("after.pdf", Print("<p>still works</p>")) + " -").find("still works"),
            std::string::npos);
}

TEST_F(BrowserTest, KilledBrowserFailsPendingAndLaterCallsAtOnce) {
  int pid = browser_->Pid();
  auto start = std::chrono::steady_clock::now();
  auto r = TestRuntime().Run(LoadHeldBack(*browser_, [] { return Context().WithTimeout(30s); },
                                             [pid] { Later(300ms, [pid] { ::kill(pid, SIGKILL); }); }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), cdp::ErrConnectionClosed())) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the call must not wait for its 30 s context";
  EXPECT_FALSE(browser_->Alive());

  // Once the connection is gone, new calls fail with the same error instead of waiting for their
  // context.
  auto page = TestRuntime().Run(browser_->NewPage(Context().WithTimeout(30s)));
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), cdp::ErrConnectionClosed())) << page.error().text();
}

TEST_F(BrowserTest, CloseLeavesNoProcessAndNoProfile) {
  std::string profile = browser_->ProfileDir();
  int pid = browser_->Pid();
  // The profile lives under the test's own TMPDIR, in a folder named by eight hex digits.
  EXPECT_EQ(profile.rfind(TestTempDir() + "/quireprint-browsers/", 0), 0u) << profile;
  EXPECT_TRUE(std::regex_match(std::filesystem::path(profile).filename().string(), std::regex("[0-9a-f]{8}")));
  // The browser's processes carry the profile path on their command lines, which is how they are
  // found here and after Close.
  EXPECT_GE(ProcessesMentioning(profile).size(), 1u);
  auto page = TestRuntime().Run(browser_->NewPage());
  ASSERT_TRUE(page);
  EXPECT_TRUE(browser_->Alive());

  TestRuntime().Run(browser_->Close());
  EXPECT_FALSE(browser_->Alive());
  // kill with signal 0 only checks the pid. It fails once the process has been reaped, while a
  // zombie would still make it succeed.
  EXPECT_EQ(::kill(pid, 0), -1) << "reaped, not a zombie";
  EXPECT_TRUE(ProcessesMentioning(profile).empty());
  EXPECT_FALSE(std::filesystem::exists(profile));
  TestRuntime().Run(browser_->Close());  // again: nothing happens

  // A page outliving its browser fails quietly.
  auto r = TestRuntime().Run(page->SetDocumentContent("<p>x</p>"));
  EXPECT_FALSE(r);
  TestRuntime().Run(page->Close());
}

// A document on the browser's working page: set, loaded, handed back.
struct Use {
  bool clean = true;       // the document finished without a fault
  int resources = 0;       // which version of the resources it loaded under
  bool leaves = false;     // the document sends the page elsewhere
  bool same_page = false;  // expected: printed on the previous document's page
};

// Takes the working page for a resources token, runs one document on it and returns the page with
// the document's clean flag. It gives back the page's target id, so the caller can tell whether
// the page was reused.
asio::awaitable<Result<std::string>> UsePage(cdp::Browser& b, Use use, std::shared_ptr<const void> resources) {
  Context ctx = Context().WithTimeout(30s);
  auto page = co_await b.TakePage(ctx, std::move(resources));
  if (!page) co_return page.error();
  std::string html = "<p>working page</p>";
  // The refresh sends the page to another URL one second after load.
  if (use.leaves) html = "<meta http-equiv='refresh' content='1;url=about:blank?elsewhere'>" + html;
  auto set = co_await page->SetDocumentContent(html, ctx);
  if (!set) co_return set.error();
  auto loaded = co_await page->WaitLoad(ctx);
  if (!loaded) co_return loaded.error();
  if (use.leaves) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls every 50 ms for up to 200 rounds, 10 s in all, until the page reports that it
    // navigated.
    for (int i = 0; i < 200 && !page->Navigated(); ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!page->Navigated()) co_return Error("the document did not leave");
  }
  std::string target = page->TargetID();
  // The policy decides whether the page is kept for the next TakePage or replaced. The cases below
  // show that a fault, the use count, changed resources, navigation and memory each play a part.
  b.ReturnPage(std::move(*page), use.clean);
  co_return target;
}

// Each case launches its own browser with a page policy and runs its documents in order; a
// document on the previous one's page has the same target id. With max_uses 3, documents 0 to 2
// share a page and its third return replaces it, one recycle. Documents 3 and 4 then share the new
// page.
TEST(WorkingPage, KeptUntilItsUsesRunOutOrSomethingIsWrongWithIt) {
  struct Case {
    const char* name;
    int64_t max_uses;
    int64_t memory_limit;
    std::vector<Use> uses;
    int recycles;  // pages replaced, the last one's return included
  } cases[] = {
      {"a page per document", 1, 0, {{}, {}, {}}, 3},
      {"three documents per page", 3, 0, {{}, {.same_page = true}, {.same_page = true}, {}, {.same_page = true}}, 1},
      {"a document that failed", 100, 0, {{}, {.clean = false, .same_page = true}, {}, {.same_page = true}}, 1},
      {"resources changed", 100, 0,
       {{}, {.same_page = true}, {.resources = 1}, {.resources = 1, .same_page = true}, {}}, 2},
      {"navigated away", 100, 0, {{}, {.leaves = true, .same_page = true}, {}, {.same_page = true}}, 1},
      {"renderer over its memory bound", 100, 1, {{}, {}}, 2},
      {"renderer within its memory bound", 100, int64_t{1} << 40, {{}, {.same_page = true}}, 0},
  };
  // Use::resources picks index 0 or 1. A token that differs from the page's last one counts as
  // changed. In "resources changed", documents 2 and 4 each get a new page, giving 2 recycles.
  const std::shared_ptr<const void> versions[] = {nullptr, std::make_shared<int>(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> recycles{0};
    cdp::PagePolicy policy;
    policy.max_uses = c.max_uses;
    policy.renderer_memory_limit = c.memory_limit;
    // The count is atomic because the callback and the final check may run on different threads.
    policy.on_recycle = [&recycles] { ++recycles; };
    auto browser = LaunchChromium(policy);
    ASSERT_NE(browser, nullptr);
    std::string previous;
    for (size_t i = 0; i < c.uses.size(); ++i) {
      const Use& use = c.uses[i];
      auto target = TestRuntime().Run(UsePage(*browser, use, versions[use.resources]));
      ASSERT_TRUE(target) << "document " << i << ": " << target.error().text();
      // Equal target ids mean the document printed on the same page as the one before.
      EXPECT_EQ(*target == previous, use.same_page) << "document " << i;
      previous = *target;
    }
    EXPECT_EQ(recycles, c.recycles);
    TestRuntime().Run(browser->Close());
  }
}

}  // namespace
}  // namespace qp::testing
