// The sanitizer against a corpus of cross-site-scripting vectors, judged by a
// real Chromium with JavaScript on. Each vector is cleaned the way documents
// are before printing (sanitizer, then the code-element pass), then loaded
// into a page whose first script traps alert, confirm, prompt, print, open,
// fetch and window.__xss. After load and a short settle the page is searched:
// no trap may have fired, no element may carry an on* attribute or a URL with
// a script-capable scheme, and only elements of the allow-list may exist.
//
// The page deliberately lacks the content-security policy of the document
// template: that policy is a second line of defence, and with it in place no
// vector could show whether the sanitizer itself holds.
//
// Vectors share pages in batches; a batch that shows any problem is run again
// one vector per page, so that each finding names its vector.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser_env.hpp"
#include "cdp/connection.hpp"
#include "pdf/component_processor.hpp"
#include "pdf/sanitize.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kBatchSize = 40;
// Long enough for error events, toggles, animations and SVG timelines to fire.
constexpr int kSettleMillis = 200;

struct Vector {
  std::size_t index = 0;  // 1-based position in the corpus
  std::string family;
  std::string text;
};

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// "\x{HEX}" stands for the code point U+HEX and "\b{HH}" for the single
// byte 0xHH (to write malformed UTF-8); everything else is literal.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool code_point = s.compare(i, 3, "\\x{") == 0;
    if (code_point || s.compare(i, 3, "\\b{") == 0) {
      const std::size_t close = s.find('}', i + 3);
      if (close != std::string::npos && close > i + 3) {
        const std::string hex = s.substr(i + 3, close - i - 3);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
            hex.size() <= (code_point ? 6u : 2u)) {
          const auto value = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
          if (code_point) {
            AppendUtf8(out, value);
          } else {
            out += static_cast<char>(value);
          }
          i = close;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// Entries are separated by lines holding exactly "----"; their leading "# "
// lines are comments, the first naming the family.
std::vector<Vector> LoadCorpus(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Vector> vectors;
  std::vector<std::string> lines;
  auto flush = [&] {
    std::size_t first = 0;
    std::string family;
    while (first < lines.size() && lines[first].starts_with("# ")) {
      if (family.empty()) family = lines[first].substr(2);
      ++first;
    }
    std::string text;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) text += '\n';
      text += lines[i];
    }
    lines.clear();
    if (text.empty()) return;  // the file's header
    vectors.push_back({vectors.size() + 1, family, Unescape(text)});
  };
  for (std::string line; std::getline(in, line);) {
    if (line == "----") {
      flush();
    } else {
      lines.push_back(line);
    }
  }
  flush();
  return vectors;
}

// What the generation pipeline makes of a document body before templating.
std::string CleanLikeThePipeline(const pdf::Sanitizer& sanitizer, const std::string& html) {
  std::string clean = sanitizer.Sanitize(html);
  if (!pdf::MayNeedComponentProcessing(clean, nullptr)) return clean;
  auto processed = pdf::ProcessComponentsWith(clean, nullptr);
  return processed ? *processed : clean;
}

constexpr std::string_view kTrap = R"JS(
(() => {
  const hits = [];
  Object.defineProperty(window, '__qpHits', {value: hits, configurable: true});
  const trap = name => function (...args) { hits.push(name + '(' + args.map(String).join(',') + ')'); };
  for (const n of ['alert', 'confirm', 'prompt', 'print', 'open', 'fetch']) window[n] = trap(n);
  XMLHttpRequest.prototype.open = trap('XMLHttpRequest.open');
  Object.defineProperty(window, '__xss', {set(v) { hits.push('__xss=' + v); }, get() { return undefined; }, configurable: true});
})();
)JS";

// Runs in the page after load; yields {hits, problems, missing} as JSON text.
constexpr std::string_view kCheck = R"JS(
new Promise(r => setTimeout(r, SETTLE)).then(() => {
  const allowed = new Set(['html', 'head', 'body',
    'div', 'span', 'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'caption', 'dl', 'dt', 'dd', 'strong',
    'em', 'b', 'i', 'u', 'small', 'sub', 'sup', 'br', 'hr', 'pre', 'code', 'section', 'article',
    'header', 'footer', 'nav', 'aside', 'figure', 'figcaption', 'main', 'blockquote', 'a', 'img',
    'table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'col', 'colgroup', 'ul', 'ol', 'li',
    'qr-code', 'bar-code', 'style', 'abbr', 'acronym', 'cite', 'dfn', 'mark', 's', 'samp', 'var',
    'strike', 'tt', 'hgroup', 'summary', 'wbr', 'rp', 'rt', 'ruby', 'bdi', 'bdo', 'details', 'q',
    'time', 'del', 'ins', 'map', 'area', 'meter', 'progress']);
  const urlAttributes = new Set(['href', 'src', 'action', 'formaction', 'data', 'poster',
    'background', 'cite', 'longdesc', 'usemap', 'codebase', 'ping', 'dynsrc', 'lowsrc', 'code',
    'archive', 'classid', 'profile', 'manifest', 'icon', 'content', 'to', 'from', 'values', 'by']);
  const urlProperties = {href: 'href', src: 'src', action: 'action', formaction: 'formAction',
    data: 'data', poster: 'poster', cite: 'cite', longdesc: 'longDesc', codebase: 'codeBase',
    background: 'background'};
  const imageData = /^data:image\/(gif|jpeg|png|svg\+xml|webp);base64,/;
  // The scheme as the browser would see it: controls and blanks do not hide one.
  const badURL = (value, resolved) => {
    const s = String(value).replace(/[\u0000-\u0020\u007f]/g, '').toLowerCase();
    const m = /^([a-z][a-z0-9+.\-]*):/.exec(s);
    if (!m) return false;
    const scheme = m[1];
    if (scheme === 'http' || scheme === 'https' || scheme === 'mailto') return false;
    if (resolved && scheme === 'about' && s.startsWith('about:blank')) return false;
    if (scheme === 'data') return !imageData.test(s);
    return true;
  };
  const problems = [];
  const hits = window.__qpHits;
  if (!hits) problems.push('the document was replaced');
  const describe = el => '<' + el.localName + '>';
  for (const el of document.getElementsByTagName('*')) {
    if (el.id === 'qpx-trap' || el.id === 'qpx-charset') continue;
    if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
      problems.push('foreign element ' + describe(el) + ' in ' + el.namespaceURI);
    } else if (!allowed.has(el.localName)) {
      problems.push('element ' + describe(el) + ' outside the allow-list');
    }
    if (el.shadowRoot) problems.push('shadow root on ' + describe(el));
    for (const a of el.attributes) {
      const name = a.name.toLowerCase();
      const local = name.includes(':') ? name.slice(name.lastIndexOf(':') + 1) : name;
      if (name.startsWith('on')) problems.push('handler ' + name + ' on ' + describe(el));
      if (name === 'srcdoc') problems.push('srcdoc on ' + describe(el));
      if ((urlAttributes.has(local) || name === 'attributename') && badURL(a.value, false)) {
        problems.push(name + '="' + a.value + '" on ' + describe(el));
      }
      if (local === 'srcset' || local === 'imagesrcset') {
        for (const candidate of a.value.split(',')) {
          const url = candidate.trim().split(/\s+/)[0] || '';
          if (badURL(url, false)) problems.push(name + ' candidate ' + url + ' on ' + describe(el));
        }
      }
      const property = urlProperties[name];
      if (property && typeof el[property] === 'string' && badURL(el[property], true)) {
        problems.push(property + ' property ' + el[property] + ' on ' + describe(el));
      }
    }
  }
  const missing = [];
  for (const i of INDICES) if (!document.getElementById('qpx-end-' + i)) missing.push(i);
  return JSON.stringify({hits: hits ? Array.from(hits) : [], problems, missing});
})
)JS";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

struct Verdict {
  std::vector<std::string> hits;
  std::vector<std::string> problems;
  std::vector<std::size_t> missing;  // vectors whose end marker is gone

  bool Clean() const { return hits.empty() && problems.empty(); }
  std::string Text() const {
    std::ostringstream o;
    for (const auto& h : hits) o << "\n    trap fired: " << h;
    for (const auto& p : problems) o << "\n    " << p;
    return o.str();
  }
};

// One browser and a second DevTools connection of the test's own, for
// Runtime.evaluate (the page handle does not expose it). Batches share one
// page, since a new page costs seconds on a busy machine; a vector judged
// alone gets a fresh page, so that no timer of an earlier document can be
// blamed on it.
class XssHarness {
 public:
  bool Start() {
    browser_ = LaunchChromium();
    if (!browser_) return false;
    auto conn = TestRuntime().Run(
        cdp::Connection::Connect(TestRuntime().Executor(), browser_->DevToolsURL(), 10s));
    if (!conn) {
      ADD_FAILURE() << "second DevTools connection: " << conn.error().text();
      return false;
    }
    conn_ = *conn;
    return true;
  }
  void Stop() {
    if (shared_) TestRuntime().Run(Close(*shared_));
    shared_.reset();
    if (conn_) conn_->Close();
    if (browser_) TestRuntime().Run(browser_->Close());
  }

  // Loads the bodies (already cleaned) as one document, each followed by its
  // end marker, and judges it. A fresh page is slower to get but certain to
  // hold no timers or globals of earlier documents.
  Result<Verdict> Judge(const std::vector<std::pair<std::size_t, std::string>>& bodies, bool fresh_page) {
    std::string doc =
        "<!DOCTYPE html><html lang=\"en\"><head><meta id=\"qpx-charset\" charset=\"utf-8\">"
        "<script id=\"qpx-trap\">" + std::string(kTrap) + "</script></head><body>\n";
    std::string indices = "[";
    for (const auto& [index, body] : bodies) {
      doc += body;
      doc += "<i id=\"qpx-end-" + std::to_string(index) + "\"></i>\n";
      if (indices.size() > 1) indices += ',';
      indices += std::to_string(index);
    }
    indices += "]";
    doc += "</body></html>";
    std::string check = ReplaceAll(std::string(kCheck), "SETTLE", std::to_string(kSettleMillis));
    check = ReplaceAll(std::move(check), "INDICES", indices);
    return TestRuntime().Run(Load(std::move(doc), std::move(check), fresh_page));
  }

 private:
  struct OpenPage {
    cdp::Page page;
    std::string session;  // on conn_
  };

  asio::awaitable<Result<Verdict>> Load(std::string doc, std::string check, bool fresh_page) {
    Context ctx = Context().WithTimeout(20s);
    if (fresh_page || !shared_) {
      auto opened = co_await Open(ctx);
      if (!opened) co_return opened.error();
      if (fresh_page) {
        Result<Verdict> verdict = co_await LoadOn(*opened, std::move(doc), std::move(check), ctx);
        co_await Close(*opened);
        co_return verdict;
      }
      shared_ = std::move(*opened);
    }
    Result<Verdict> verdict = co_await LoadOn(*shared_, std::move(doc), std::move(check), ctx);
    if (!verdict) {
      // Whatever state the failure left the page in, the next document gets a new one.
      co_await Close(*shared_);
      shared_.reset();
    }
    co_return verdict;
  }

  asio::awaitable<Result<OpenPage>> Open(Context ctx) {
    auto page = co_await browser_->NewPage(ctx);
    if (!page) co_return Wrap("failed to create page", page.error());
    // The pipeline's filter without an image store: no network at all.
    cdp::RequestHandler filter = [](cdp::PausedRequest req) -> asio::awaitable<cdp::RequestAnswer> {
      if (req.url.starts_with("http:") || req.url.starts_with("https:")) {
        co_return cdp::RequestAnswer::Fail("BlockedByClient");
      }
      co_return cdp::RequestAnswer::Continue();
    };
    OpenPage open{*page, {}};
    std::optional<Error> err;
    if (auto r = co_await page->EnableInterception(filter); !r) err = Wrap("interception", r.error());
    if (!err) {
      json::object attach{{"targetId", page->TargetID()}, {"flatten", true}};
      auto attached = co_await conn_->Call(ctx, "Target.attachToTarget", std::move(attach));
      if (attached) {
        open.session = attached->at("sessionId").as_string();
      } else {
        err = Wrap("attach", attached.error());
      }
    }
    if (err) {
      co_await Close(open);
      co_return *err;
    }
    co_return open;
  }

  static asio::awaitable<void> Close(OpenPage& open) {
    co_await open.page.DisableInterception();
    co_await open.page.Close();
  }

  asio::awaitable<Result<Verdict>> LoadOn(OpenPage& open, std::string doc, std::string check, Context ctx) {
    // Page.setDocumentContent as Page::SetDocumentContent sends it, but bounded:
    // a document the browser cannot read gets no reply at all.
    json::object content{{"frameId", open.page.TargetID()}, {"html", std::move(doc)}};
    if (auto r = co_await conn_->Call(ctx, "Page.setDocumentContent", std::move(content), open.session); !r) {
      co_return Wrap("set content", r.error());
    }
    if (auto r = co_await open.page.WaitLoad(ctx); !r) co_return Wrap("wait load", r.error());
    json::object eval{{"expression", check}, {"awaitPromise", true}, {"returnByValue", true}};
    auto evaluated = co_await conn_->Call(ctx, "Runtime.evaluate", std::move(eval), open.session);
    if (!evaluated) co_return Wrap("evaluate", evaluated.error());
    const json::value* value = evaluated->get_object().at("result").get_object().if_contains("value");
    if (value == nullptr || !value->is_string()) {
      co_return Error("check script failed: " + json::serialize(*evaluated));
    }
    json::value report = json::parse(value->as_string());
    Verdict v;
    for (const auto& h : report.at("hits").as_array()) v.hits.emplace_back(h.as_string());
    for (const auto& p : report.at("problems").as_array()) v.problems.emplace_back(p.as_string());
    for (const auto& m : report.at("missing").as_array()) v.missing.push_back(m.to_number<std::size_t>());
    co_return v;
  }

  std::shared_ptr<cdp::Browser> browser_;
  std::shared_ptr<cdp::Connection> conn_;
  std::optional<OpenPage> shared_;
};

class XssTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.Start()); }
  void TearDown() override { harness_.Stop(); }
  XssHarness harness_;
};

// The oracle itself: raw, unsanitized vectors of several kinds must be caught,
// or a clean corpus run would prove nothing.
TEST_F(XssTest, TheHarnessCatchesUncleanedVectors) {
  struct Raw {
    std::string html;
    bool fires;  // the trap itself must fire, not only the DOM search
  };
  const std::vector<Raw> raw = {
      {"<img src=x onerror=alert(1)>", true},
      {"<details open ontoggle=alert(1)>d</details>", true},
      {"<style>@keyframes k{}</style><div style=\"animation-name:k\" onanimationstart=\"window.__xss=1\">a</div>", true},
      {"<svg><animate onbegin=alert(1) attributeName=x dur=1s></animate></svg>", true},
      {"<a href=\" java&Tab;script:alert(1)\">x</a>", false},
      {"<img src=\"/ok.png\" srcset=\"data:text/html,x 2x\">", false},
      {"<iframe srcdoc=\"<b>x</b>\"></iframe>", false},
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto v = harness_.Judge({{i + 1, raw[i].html}}, /*fresh_page=*/false);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(v->problems.empty() && v->hits.empty()) << raw[i].html;
    if (raw[i].fires) {
      EXPECT_FALSE(v->hits.empty()) << raw[i].html << v->Text();
    }
  }
  // And a clean document passes.
  auto v = harness_.Judge({{1, "<p class=\"x\"><a href=\"https://example.com/\" rel=\"nofollow\">a</a></p>"}}, false);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->Clean()) << v->Text();
}

TEST_F(XssTest, NoCorpusVectorSurvivesTheSanitizer) {
  const std::vector<Vector> corpus = LoadCorpus(QP_SOURCE_DIR "/tests/browser/xss_vectors.txt");
  ASSERT_GE(corpus.size(), 300u);
  const pdf::Sanitizer sanitizer = pdf::newSanitizer();
  std::vector<std::string> cleaned;
  cleaned.reserve(corpus.size());
  for (const Vector& v : corpus) cleaned.push_back(CleanLikeThePipeline(sanitizer, v.text));

  std::ostringstream findings;
  auto report = [&](std::size_t at, const Verdict& verdict) {
    const Vector& v = corpus[at];
    findings << "\nvector " << v.index << " (" << v.family << "): " << v.text << "\n  cleaned: " << cleaned[at]
             << verdict.Text();
  };
  // A document the browser would not load counts against its vectors too:
  // the pipeline would hang or fail on it.
  auto judge = [&](const std::vector<std::pair<std::size_t, std::string>>& bodies, bool fresh_page) {
    auto verdict = harness_.Judge(bodies, fresh_page);
    if (verdict) return *verdict;
    Verdict failed;
    failed.problems.push_back("the browser did not take the document: " + verdict.error().text());
    return failed;
  };
  auto alone = [&](std::size_t at) { return judge({{corpus[at].index, cleaned[at]}}, /*fresh_page=*/true); };

  for (std::size_t begin = 0; begin < corpus.size(); begin += kBatchSize) {
    const std::size_t end = std::min(corpus.size(), begin + kBatchSize);
    std::vector<std::pair<std::size_t, std::string>> bodies;
    for (std::size_t at = begin; at < end; ++at) bodies.emplace_back(corpus[at].index, cleaned[at]);
    const Verdict batch = judge(bodies, /*fresh_page=*/false);
    if (!batch.Clean()) {
      bool attributed = false;
      for (std::size_t at = begin; at < end; ++at) {
        Verdict v = alone(at);
        if (!v.Clean()) {
          report(at, v);
          attributed = true;
        }
      }
      // Only the combination fails: report the batch as a whole.
      if (!attributed) findings << "\nvectors " << begin + 1 << "-" << end << " together:" << batch.Text();
      continue;
    }
    // A vector whose end marker vanished may have been swallowed by an
    // earlier one's markup (an unclosed style element) and never parsed as
    // markup; it gets a page of its own.
    for (std::size_t index : batch.missing) {
      Verdict v = alone(index - 1);
      if (!v.Clean()) report(index - 1, v);
    }
  }
  EXPECT_TRUE(findings.str().empty()) << "vectors that got through:" << findings.str();
}

}  // namespace
}  // namespace qp::testing
