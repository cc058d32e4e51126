// Documents printed one after another on a browser's working page, through
// the generator: nothing of one document shows in the next, a page whose
// document did not finish is replaced, and a renderer that crashes costs its
// own document only. Each second document is compared with the same document
// printed on a page of its own: page count, page size, text and the pixels
// of its first page.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "browser_env.hpp"
#include "cdp/connection.hpp"
#include "config/image_store.hpp"
#include "pdf/generator.hpp"
#include "pdf/template.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;

// An uncompressed 24-bit BMP of one colour.
std::string Bmp(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  int row = (w * 3 + 3) & ~3;
  std::string out;
  auto u16 = [&](uint32_t v) { out += char(v & 0xff), out += char(v >> 8 & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  out += "BM";
  u32(54 + row * h), u32(0), u32(54);
  u32(40), u32(w), u32(h), u16(1), u16(24), u32(0), u32(row * h), u32(2835), u32(2835), u32(0), u32(0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) out += char(b), out += char(g), out += char(r);
    out.append(row - w * 3, '\0');
  }
  return out;
}

// What a reader sees of a PDF.
struct Printed {
  std::string pages;
  std::string size;
  std::string text;
  std::string pixels;  // first page, rendered by pdftoppm as raw RGB
};

Printed Read(const std::string& pdf) {
  static std::atomic<int> n{0};
  const std::string base = TestTempDir() + "/printed-" + std::to_string(++n);
  const std::string path = WriteTemp("printed-" + std::to_string(n) + ".pdf", pdf);
  Printed p;
  std::string info = Shell("pdfinfo " + path);
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) p.pages = m[1];
  if (std::regex_search(info, m, std::regex(R"(Page size:\s+([^\n]+))"))) p.size = m[1];
  p.text = Shell("pdftotext -layout " + path + " -");
  Shell("pdftoppm -r 50 -f 1 -l 1 -singlefile " + path + " " + base);
  std::ifstream in(base + ".ppm", std::ios::binary);
  p.pixels.assign(std::istreambuf_iterator<char>(in), {});
  return p;
}

void ExpectSame(const Printed& got, const Printed& want) {
  EXPECT_EQ(got.pages, want.pages);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.text, want.text);
  EXPECT_FALSE(want.pixels.empty());
  EXPECT_TRUE(got.pixels == want.pixels) << "the first pages differ in their pixels";
}

pdf::GenerateRequest Doc(std::string html, std::string css = "") {
  pdf::GenerateRequest r;
  r.HTML = std::move(html);
  r.CSS = std::move(css);
  return r;
}

const std::string kPicture = "https://pictures.example/sign.bmp";

// A stored picture shown through a style sheet, not an <img>: its URL reaches
// the browser as it is.
pdf::GenerateRequest Picture() {
  auto r = Doc("<div class=\"pic\"></div><p>picture</p>",
               ".pic{width:300px;height:150px;background-image:url(" + kPicture + ");background-size:cover}");
  r.Options.PrintBackground = true;
  return r;
}

// Holds a document's load from outside: a DevTools client of its own,
// attached to the page the browser prints on, that intercepts requests for
// kHeld before the generator's filter sees them and answers none.
const std::string kHeld = "https://held.example/picture.png";

class LoadHolder {
 public:
  // Attaches to the page of the browser behind `devtools_url` that is
  // attached already: the working page kept from the last document.
  Result<void> Attach(const std::string& devtools_url) {
    return TestRuntime().Run([](LoadHolder* self, std::string url) -> asio::awaitable<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = co_await cdp::Connection::Connect(ex, url, 10s);
      if (!conn) co_return conn.error();
      self->conn_ = *conn;
      Context ctx = Context().WithTimeout(10s);
      auto targets = co_await self->conn_->Call(ctx, "Target.getTargets");
      if (!targets) co_return targets.error();
      std::string target;
      for (const json::value& t : targets->at("targetInfos").as_array()) {
        const json::object& info = t.as_object();
        if (info.at("type").as_string() == "page" && info.at("attached").as_bool()) {
          if (!target.empty()) co_return Error("more than one working page");
          target = info.at("targetId").as_string();
        }
      }
      if (target.empty()) co_return Error("no working page");
      json::object attach{{"targetId", target}, {"flatten", true}};
      auto session = co_await self->conn_->Call(ctx, "Target.attachToTarget", std::move(attach));
      if (!session) co_return session.error();
      self->session_ = session->at("sessionId").as_string();
      self->conn_->Subscribe(self->session_, [self](std::string_view method, const json::object&) {
        if (method == "Fetch.requestPaused" && !self->held_.exchange(true)) self->paused_.set_value();
      });
      json::array patterns;
      patterns.push_back(json::object{{"urlPattern", kHeld}});
      json::object enable{{"patterns", std::move(patterns)}};
      auto on = co_await self->conn_->Call(ctx, "Fetch.enable", std::move(enable), self->session_);
      if (!on) co_return on.error();
      co_return Result<void>();
    }(this, devtools_url));
  }

  bool Held() const { return held_; }

  // Returns once a request for kHeld is held and the document that made it
  // has been set: the renderer runs one task at a time, and the request
  // came from the one that sets the content, so the answer to a round trip
  // queued after it means the generator is past that step.
  bool WaitHeld() {
    if (paused_.get_future().wait_for(30s) != std::future_status::ready) return false;
    return TestRuntime().Run([](LoadHolder* self) -> asio::awaitable<bool> {
      json::object p{{"expression", "0"}};
      co_return static_cast<bool>(
          co_await self->conn_->Call(Context().WithTimeout(30s), "Runtime.evaluate", std::move(p), self->session_));
    }(this));
  }

  // Page.crash: the renderer goes down at once, without an answer.
  void Crash() {
    TestRuntime().Run([](LoadHolder* self) -> asio::awaitable<void> {
      (void)co_await self->conn_->Call(Context().WithTimeout(5s), "Page.crash", {}, self->session_);
    }(this));
  }

  ~LoadHolder() {
    if (conn_) conn_->Close();
  }

 private:
  std::shared_ptr<cdp::Connection> conn_;
  std::string session_;
  std::atomic<bool> held_{false};
  std::promise<void> paused_;
};

class Reuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Runtime& rt = TestRuntime();
    images_ = new std::shared_ptr<config::ImageStore>(
        std::make_shared<config::ImageStore>(TestTempDir() + "/image_replacements.json"));
    auto templates = pdf::NewTemplateBuilder(std::string(QP_SOURCE_DIR) + "/templates",
                                             std::string(QP_SOURCE_DIR) + "/assets");
    if (!templates) {
      ADD_FAILURE() << templates.error().text();
      return;
    }
    for (auto [pool, generator, uses] : {std::tuple{&reused_pool_, &reused_, int64_t{100}},
                                         std::tuple{&fresh_pool_, &fresh_, int64_t{1}}}) {
      auto p = rt.Run(pdf::NewBrowserPool(rt, 1, kChromium, pdf::PoolOptions{uses}));
      if (!p) {
        ADD_FAILURE() << p.error().text();
        return;
      }
      *pool = new std::shared_ptr<pdf::BrowserPool>(*p);
      *generator = new std::shared_ptr<const pdf::Generator>(pdf::NewGenerator(*p, *templates, nullptr, *images_));
    }
  }

  static void TearDownTestSuite() {
    for (auto* pool : {reused_pool_, fresh_pool_}) {
      if (pool) TestRuntime().Run((*pool)->Close());
    }
  }

  void SetUp() override {
    ASSERT_NE(reused_, nullptr);
    ASSERT_NE(fresh_, nullptr);
  }

  static Result<std::string> Generate(const pdf::Generator& g, pdf::GenerateRequest r,
                                      std::chrono::milliseconds limit = 60s) {
    return TestRuntime().Run(g.Generate(Context().WithTimeout(limit), std::move(r)));
  }

  static std::string DevToolsURL(pdf::BrowserPool& pool) {
    auto lent = TestRuntime().Run(pool.Get(Context().WithTimeout(30s)));
    if (!lent) return {};
    std::string url = (*lent)->DevToolsURL();
    pool.Put(*lent);
    return url;
  }

  static void Store(const std::string& url, int r, int g, int b) {
    std::string file = WriteTemp("picture.bmp", Bmp(40, 20, uint8_t(r), uint8_t(g), uint8_t(b)));
    auto added = (*images_)->AddImage(url, file);
    ASSERT_TRUE(added) << added.error().text();
  }

  static inline std::shared_ptr<config::ImageStore>* images_ = nullptr;
  static inline std::shared_ptr<pdf::BrowserPool>* reused_pool_ = nullptr;
  static inline std::shared_ptr<pdf::BrowserPool>* fresh_pool_ = nullptr;
  static inline std::shared_ptr<const pdf::Generator>* reused_ = nullptr;
  static inline std::shared_ptr<const pdf::Generator>* fresh_ = nullptr;
};

TEST_F(Reuse, NothingOfOneDocumentShowsInTheNext) {
  auto sized = Doc("<p>sized by its style sheet</p>", "@page{size:100mm 150mm}");
  sized.Options.PreferCSSPageSize = true;
  auto banded = Doc("<p>between bands</p>");
  banded.Header.Title = "Banded title";
  banded.Footer.CustomText = "banded footer";
  banded.Footer.ShowPageNumbers = true;
  const std::string face_text = "<p class=\"face\">Quire 0123 iiii WWWW mmmm</p>";

  struct Case {
    const char* name;
    pdf::GenerateRequest a;
    pdf::GenerateRequest b;
    std::function<void()> before_a = nullptr;
    std::function<void()> before_b = nullptr;
    bool a_runs_out_of_time = false;
  } cases[] = {
      {"page size from the style sheet", sized, Doc("<p>sized by the options</p>")},
      {"stored picture replaced between the documents", Picture(), Picture(),
       [] { Store(kPicture, 220, 20, 20); }, [] { Store(kPicture, 20, 20, 220); }},
      {"font face declared by the first document only",
       Doc(face_text,
           "@font-face{font-family:\"Quire Face\";src:local(\"DejaVu Sans Mono\")}"
           ".face{font-family:\"Quire Face\";font-size:28px}"),
       Doc(face_text, ".face{font-family:\"Quire Face\";font-size:28px}")},
      {"first document runs out of time while loading", Doc("<p>held</p><img src=\"" + kHeld + "\">"),
       Doc("<p>after the deadline</p>"), nullptr, nullptr, true},
      {"header and footer bands", banded, Doc("<p>no bands</p>")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before_a) ASSERT_NO_FATAL_FAILURE(c.before_a());
    LoadHolder holder;
    if (c.a_runs_out_of_time) {
      auto attached = holder.Attach(DevToolsURL(**reused_pool_));
      ASSERT_TRUE(attached) << attached.error().text();
    }
    const int64_t recycles = (*reused_pool_)->PageRecycles();
    auto a = Generate(**reused_, c.a, c.a_runs_out_of_time ? 2s : 60s);
    if (c.a_runs_out_of_time) {
      EXPECT_TRUE(holder.Held());
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text(), "wait load failed: context deadline exceeded");
      EXPECT_EQ((*reused_pool_)->PageRecycles(), recycles + 1) << "a page whose document failed is replaced";
    } else {
      ASSERT_TRUE(a) << a.error().text();
    }
    if (c.before_b) ASSERT_NO_FATAL_FAILURE(c.before_b());
    auto alone = Generate(**fresh_, c.b);
    ASSERT_TRUE(alone) << alone.error().text();
    const int64_t before_b = (*reused_pool_)->PageRecycles();
    auto b = Generate(**reused_, c.b);
    ASSERT_TRUE(b) << b.error().text();
    ExpectSame(Read(*b), Read(*alone));
    if (a) {
      EXPECT_FALSE(Read(*a).pixels == Read(*alone).pixels) << "the first document must look different to tell";
      // Only a change of the stored pictures may cost a new page.
      if (!c.before_b) EXPECT_EQ((*reused_pool_)->PageRecycles(), before_b) << "printed on the same page";
    }
  }
}

TEST_F(Reuse, APagePerDocumentWhenUsedOnce) {
  const int64_t before = (*fresh_pool_)->PageRecycles();
  for (int i = 0; i < 3; ++i) {
    auto pdf = Generate(**fresh_, Doc("<p>document " + std::to_string(i) + "</p>"));
    ASSERT_TRUE(pdf) << pdf.error().text();
    EXPECT_NE(Read(*pdf).text.find("document " + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ((*fresh_pool_)->PageRecycles(), before + 3);
}

TEST_F(Reuse, CrashedRendererCostsItsOwnDocumentOnly) {
  auto next = Doc("<p>after the crash</p>");
  auto first = Generate(**reused_, next);  // leaves a working page to crash
  ASSERT_TRUE(first) << first.error().text();
  LoadHolder holder;
  auto attached = holder.Attach(DevToolsURL(**reused_pool_));
  ASSERT_TRUE(attached) << attached.error().text();
  const int64_t recycles = (*reused_pool_)->PageRecycles();
  auto crashing = std::async(std::launch::async,
                             [] { return Generate(**reused_, Doc("<img src=\"" + kHeld + "\"><p>crashes</p>")); });
  ASSERT_TRUE(holder.WaitHeld());
  holder.Crash();
  auto a = crashing.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "wait load failed: page crashed");
  EXPECT_EQ((*reused_pool_)->PageRecycles(), recycles + 1);

  auto alone = Generate(**fresh_, next);
  ASSERT_TRUE(alone) << alone.error().text();
  auto b = Generate(**reused_, next);
  ASSERT_TRUE(b) << b.error().text();
  ExpectSame(Read(*b), Read(*alone));
}

}  // namespace
}  // namespace qp::testing
