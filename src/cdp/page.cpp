/*
 * Drives one browser tab over the DevTools protocol. Open creates a target, attaches a flattened
 * session, applies fixed device metrics and the user agent, enables page events, navigates to
 * about:blank and waits for that load before handing out a Page. Events for the session reach
 * Impl::OnEvent through Connection::Subscribe; it records crashes and main-frame commits and
 * stops, and passes paused requests to the installed handler, answering each one in its own
 * coroutine. A document is set with SetDocumentContent and awaited with WaitLoad; PrintToPDF
 * returns a stream handle that ReadStream drains, and Close or the destructor closes the target.
 * Impl's mutex guards the state shared between event callbacks and callers.
 */
#include "cdp/page.hpp"

#include <array>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/waiter.hpp"
#include "cdp/connection.hpp"

// Asio's coroutine frames bring their own operator new and delete, which
// GCC 12 fails to pair up and reports as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qp::cdp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Page set-up and tear-down are not bound to the caller's context; this only
// keeps a hung browser from holding a generation (or the pool) for ever.
constexpr auto kCloseTimeout = Page::kCloseTimeout;
// Bounds each Fetch answer so that a stuck browser cannot keep an Answer coroutine waiting for
// ever.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// about:blank loads in milliseconds; a page that does not is unusable.
constexpr auto kBlankLoadTimeout = std::chrono::seconds(10);

// IO.read chunk size: large chunks mean few round trips for big PDFs.
constexpr int64_t kReadChunk = 4 << 20;

// Settles once the document has loaded: at once when its ready state is
// "complete", else on the window's load event. After Page.setDocumentContent
// the ready state reads "complete" while images are still on their way (a
// paused request, a slow filter), so pending eager images are waited for as
// well (loaded or failed), and then the document's fonts. Runs through the
// protocol, not through the document's own scripts.
constexpr const char* kLoadWait = R"((() => new Promise(resolve => {
  const fonts = () => (document.fonts ? document.fonts.ready : Promise.resolve()).then(() => resolve(true));
  const images = () => {
    const pending = Array.from(document.images).filter(i => !i.complete && i.loading !== 'lazy');
    if (pending.length === 0) { fonts(); return; }
    let left = pending.length;
    const one = () => { if (--left === 0) images(); };
    for (const i of pending) {
      i.addEventListener('load', one, { once: true });
      i.addEventListener('error', one, { once: true });
    }
  };
  if (document.readyState === 'complete') images();
  else window.addEventListener('load', images, { once: true });
}))())";

// The standard base64 alphabet; the encoder indexes it directly and the decoder builds its reverse
// table from it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each group of three bytes into a 24-bit value and emits four 6-bit indices; a trailing one
// or two bytes are padded with '='. Example: "Ma" gives v = 0x4D6100, so the indices are 19, 22
// and 4, which yield "TWE=".
std::string Base64Encode(std::string_view in) {
  std::string out;
  // This is the exact output length, ceil(n/3)*4; for example, 5 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // `rest` is 1 or 2. One leftover byte gives two characters and "==", and two leftover bytes give
  // three characters and "=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Appends the bytes of `in` to *out, decoding in place at the end of *out.
bool Base64DecodeAppend(std::string_view in, std::string* out) {
  // Built once. Every byte outside the alphabet maps to -1, including '=', so padding must be
  // stripped before the loop.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[uint8_t(kB64[i])] = int8_t(i);
    return t;
  }();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  size_t start = out->size();
  // Sized to an upper bound so that writes through `w` never reallocate; the string is trimmed to
  // the real length at the end.
  out->resize(start + in.size() * 3 / 4 + 3);
  char* w = out->data() + start;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = table[uint8_t(c)];
    // On a bad character, *out is restored to its earlier length, so nothing partial is appended
    // and the chunks decoded before stay intact.
    if (v < 0) {
      out->resize(start);
      return false;
    }
    // Each character adds 6 bits, and a byte is emitted whenever 8 are pending. Example "TWE":
    // after W, acc is 1238 with 12 bits, so byte 77 ('M') is written; after E, acc is 79236 with
    // 10 bits, so byte 97 ('a') is written; the last 2 bits are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *w++ = char((acc >> bits) & 0xff);
    }
  }
  // Shrinks the string to the bytes actually written.
  out->resize(size_t(w - out->data()));
  return true;
}

// A missing or non-string field yields "", so callers treat an absent id the same as an empty one.
std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Creates a fresh context that carries only this timeout and is not derived from any caller's
// context.
Context Bounded(Clock::duration d) { return Context().WithTimeout(d); }

}  // namespace

// Shared state of one page. It is held by shared_ptr so that Answer coroutines can outlive the
// Page handle; the event subscription holds only a weak_ptr.
struct Page::Impl : std::enable_shared_from_this<Page::Impl> {
  std::shared_ptr<Connection> conn;
  std::string target;
  std::string session;

  std::mutex mu;
  RequestHandler handler;
  bool intercepting = false;  // Fetch is enabled
  bool closed = false;
  bool crashed = false;
  UseRecord record;

  // Skipped when the page was already closed, never finished opening, or the connection is broken.
  // The connection and parameters are passed as coroutine arguments, so they live in the coroutine
  // frame after this Impl is gone.
  ~Impl() {
    // A page dropped without Close still goes away, in the background.
    if (closed || conn->Broken()) return;
    conn->Unsubscribe(session);
    auto c = conn;
    json::object p;
    p["targetId"] = target;
    asio::co_spawn(
        c->Executor(),
        [](std::shared_ptr<Connection> c, json::object p) -> asio::awaitable<void> {
          (void)co_await c->Call(Bounded(kCloseTimeout), "Target.closeTarget", std::move(p));
        }(c, std::move(p)),
        asio::detached);
  }

  // Once a crash event has arrived, every call fails at once without reaching the browser. All
  // calls go through this page's session.
  asio::awaitable<Result<json::value>> Call(Context ctx, std::string method, json::object params = {}) {
    if (IsCrashed()) co_return Error("page crashed");
    co_return co_await conn->Call(std::move(ctx), std::move(method), std::move(params), session);
  }

  bool IsCrashed() {
    std::lock_guard lock(mu);
    return crashed;
  }

  // The main frame's latest committed navigation (its loader id), whether
  // that document has stopped loading, and the open step waiting for it.
  // `opened_on` is the blank document's loader once the page is open.
  std::string opened_on;
  std::string last_commit;
  bool stopped = false;
  std::string awaited_loader;
  std::shared_ptr<OneShot<bool>> ready_waiter;

  // Caller holds `mu`.
  std::shared_ptr<OneShot<bool>> TakeReadyWaiterLocked() {
    // Hands the waiter out only once the awaited loader has committed and stopped loading, and
    // moves it out so that it is set at most once.
    if (ready_waiter && stopped && last_commit == awaited_loader) return std::move(ready_waiter);
    return nullptr;
  }

  // Only the main frame counts: its id equals the target id and it has no parentId. A new commit
  // resets `stopped`, because the new document has just begun loading.
  void OnFrameNavigated(const json::object& params) {
    const json::value* f = params.if_contains("frame");
    if (f == nullptr || !f->is_object()) return;
    const json::object& frame = f->get_object();
    if (StringField(frame, "id") != target || frame.contains("parentId")) return;
    std::lock_guard lock(mu);
    last_commit = StringField(frame, "loaderId");
    stopped = false;
  }

  // Marks the main frame as stopped and releases any matching waiter.
  void OnFrameStoppedLoading(const json::object& params) {
    if (StringField(params, "frameId") != target) return;
    std::shared_ptr<OneShot<bool>> w;
    {
      std::lock_guard lock(mu);
      stopped = true;
      w = TakeReadyWaiterLocked();
    }
    // The waiter is set after `mu` is released, so the resumed waiter cannot deadlock on it.
    if (w) w->Set(true);
  }

  // Waits until the navigation of `loader` has committed and its document
  // has finished loading. Before that, content set into the frame races the
  // navigation's end and its subresource requests may escape interception.
  asio::awaitable<Result<void>> WaitNavigated(std::string loader, Context ctx) {
    std::shared_ptr<OneShot<bool>> w;
    {
      std::lock_guard lock(mu);
      // An empty loader means there is nothing to wait for. If the commit and the stop have
      // already arrived before this call, the function returns at once instead of waiting for
      // events that have already passed.
      if (loader.empty() || (last_commit == loader && stopped)) co_return Result<void>();
      w = std::make_shared<OneShot<bool>>(conn->Executor());
      // Only one waiter is kept, so a second wait replaces the first one.
      ready_waiter = w;
      awaited_loader = loader;
    }
    auto r = co_await w->Get(std::move(ctx));
    if (!r) {
      // A timeout is reported as a failed blank load; other errors pass through unchanged.
      if (Is(r.error(), ErrDeadlineExceeded())) co_return Error("blank page did not finish loading");
      co_return r.error();
    }
    co_return Result<void>();
  }

  void OnEvent(std::string_view method, const json::object& params) {
    // After this event, Call refuses every further request on this page.
    if (method == "Inspector.targetCrashed") {
      std::lock_guard lock(mu);
      crashed = true;
      return;
    }
    if (method == "Page.frameNavigated") {
      OnFrameNavigated(params);
      return;
    }
    if (method == "Page.frameStoppedLoading") {
      OnFrameStoppedLoading(params);
      return;
    }
    // Only paused requests remain. The handler is copied under the lock and run outside it, and a
    // page that is closing forwards nothing.
    if (method != "Fetch.requestPaused") return;
    RequestHandler h;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      h = handler;
    }
    if (!h) return;
    PausedRequest req;
    req.request_id = StringField(params, "requestId");
    req.resource_type = StringField(params, "resourceType");
    if (const json::value* r = params.if_contains("request"); r && r->is_object()) {
      req.url = StringField(r->get_object(), "url");
      req.method = StringField(r->get_object(), "method");
    }
    // Each request is answered in its own coroutine. Holding shared_from_this keeps Impl alive
    // until the answer has been sent.
    asio::co_spawn(conn->Executor(), Answer(shared_from_this(), std::move(h), std::move(req)), asio::detached);
  }

  static asio::awaitable<void> Answer(std::shared_ptr<Impl> self, RequestHandler h, PausedRequest req) {
    // The URL and id are copied before `req` is moved into the handler, because they are still
    // needed afterwards.
    std::string url = req.url;
    std::string id = req.request_id;
    RequestAnswer a;
    try {
      a = co_await h(std::move(req));
    } catch (const std::exception& e) {
      log::Error().Str("url", url).Str("exception", e.what()).Msg("Request filter failed");
      // A handler that throws fails the request, so the browser is not left with a request paused
      // for ever.
      a = RequestAnswer::Fail("Failed");
    }
    json::object p;
    p["requestId"] = id;
    std::string method;
    switch (a.kind) {
      case RequestAnswer::Kind::kContinue:
        method = "Fetch.continueRequest";
        break;
      case RequestAnswer::Kind::kFail:
        method = "Fetch.failRequest";
        p["errorReason"] = a.error_reason;
        break;
      case RequestAnswer::Kind::kFulfill: {
        method = "Fetch.fulfillRequest";
        p["responseCode"] = a.response_code;
        json::array headers;
        for (auto& [name, value] : a.headers) {
          headers.push_back(json::object{{"name", name}, {"value", value}});
        }
        p["responseHeaders"] = std::move(headers);
        // The protocol takes the fulfilled body in base64.
        p["body"] = Base64Encode(a.body);
        break;
      }
    }
    // A failed answer is only logged at debug level, for example when the page crashed or was
    // closed meanwhile.
    auto r = co_await self->Call(Bounded(kAnswerTimeout), method, std::move(p));
    if (!r) log::Debug().Err(r.error()).Str("url", url).Msg("Paused request answer dropped");
  }
};

const std::string& Page::TargetID() const { return impl_->target; }
const std::string& Page::SessionID() const { return impl_->session; }
bool Page::Crashed() const { return impl_->IsCrashed(); }
Page::UseRecord& Page::Record() const { return impl_->record; }

// True once the main frame has committed a loader other than the blank document recorded by Open.
bool Page::Navigated() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_commit != impl_->opened_on;
}

// Tests that the page still answers by evaluating a trivial expression; the value is ignored.
asio::awaitable<Result<void>> Page::Check(Context ctx) {
  json::object p{{"expression", "0"}, {"returnByValue", true}};
  auto r = co_await impl_->Call(std::move(ctx), "Runtime.evaluate", std::move(p));
  if (!r) co_return r.error();
  co_return Result<void>();
}

asio::awaitable<Result<Page>> Page::Open(std::shared_ptr<Connection> conn, std::string user_agent, Context ctx) {
  // (Parameters are built outside co_await expressions: GCC 12 miscompiles
  // braced lists with string literals inside them.)
  json::object create{{"url", "about:blank"}};
  auto created = co_await conn->Call(ctx, "Target.createTarget", std::move(create));
  if (!created) co_return created.error();
  std::string target = created->is_object() ? StringField(created->get_object(), "targetId") : "";
  if (target.empty()) co_return Error("Target.createTarget: reply without a target id");

  auto impl = std::make_shared<Impl>();
  impl->conn = conn;
  impl->target = target;
  // Until Open succeeds, this makes the destructor and Close do nothing, so only `fail` closes the
  // target.
  impl->closed = true;  // until attached, a failure closes the target here, not in ~Impl

  // Unsubscribes if a session exists, closes the target under its own timeout, and returns the
  // error it was given.
  auto fail = [&](Error e) -> asio::awaitable<Result<Page>> {
    if (!impl->session.empty()) conn->Unsubscribe(impl->session);
    json::object p{{"targetId", target}};
    (void)co_await conn->Call(Bounded(kCloseTimeout), "Target.closeTarget", std::move(p));
    co_return e;
  };

  // With flatten, the session's messages share this connection and are told apart by sessionId.
  json::object attach{{"targetId", target}, {"flatten", true}};
  auto attached = co_await conn->Call(ctx, "Target.attachToTarget", std::move(attach));
  if (!attached) co_return co_await fail(attached.error());
  impl->session = attached->is_object() ? StringField(attached->get_object(), "sessionId") : "";
  if (impl->session.empty()) co_return co_await fail(Error("Target.attachToTarget: reply without a session id"));
  // A weak reference avoids a cycle from the connection through the callback to Impl and back.
  std::weak_ptr<Impl> weak = impl;
  conn->Subscribe(impl->session, [weak](std::string_view method, const json::object& params) {
    if (auto self = weak.lock()) self->OnEvent(method, params);
  });

  struct Step {
    const char* method;
    json::object params;
  };
  std::vector<Step> steps;
  steps.push_back({"Emulation.setDeviceMetricsOverride",
                   {{"width", 1280},
                    {"height", 800},
                    {"deviceScaleFactor", 1},
                    {"mobile", false},
                    {"screenOrientation", json::object{{"type", "landscapePrimary"}, {"angle", 90}}}}});
  steps.push_back({"Emulation.setTouchEmulationEnabled", {{"enabled", false}, {"maxTouchPoints", 5}}});
  steps.push_back({"Network.setUserAgentOverride", {{"userAgent", user_agent}, {"acceptLanguage", "en"}}});
  // Page events must be enabled before the navigation, or the commit and stop that WaitNavigated
  // needs would never be sent.
  steps.push_back({"Page.enable", {}});
  steps.push_back({"Page.stopLoading", {}});
  // Steps run in order, and the first failure closes the target and ends Open.
  for (auto& s : steps) {
    auto r = co_await impl->Call(ctx, s.method, std::move(s.params));
    if (!r) co_return co_await fail(r.error());
  }
  json::object nav{{"url", "about:blank"}};
  auto navigated = co_await impl->Call(ctx, "Page.navigate", std::move(nav));
  if (!navigated) co_return co_await fail(navigated.error());
  std::string loader = navigated->is_object() ? StringField(navigated->get_object(), "loaderId") : "";
  // The wait is bounded by the caller's context and also by kBlankLoadTimeout.
  auto ready = co_await impl->WaitNavigated(std::move(loader), Context(ctx).WithTimeout(kBlankLoadTimeout));
  if (!ready) co_return co_await fail(ready.error());
  {
    std::lock_guard lock(impl->mu);
    // Records the blank document's loader for Navigated. Clearing `closed` from here on hands
    // clean-up over to Close or the destructor.
    impl->opened_on = impl->last_commit;
    impl->closed = false;
  }
  co_return Page(std::move(impl));
}

// Each call replaces the handler, but Fetch.enable is sent only the first time. The "*" pattern
// pauses every request. If enabling fails, the handler is cleared again.
asio::awaitable<Result<void>> Page::EnableInterception(RequestHandler handler, Context ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
    if (impl_->intercepting) co_return Result<void>();
  }
  json::array patterns;
  patterns.push_back(json::object{{"urlPattern", "*"}});
  json::object p{{"patterns", std::move(patterns)}};
  auto r = co_await impl_->Call(std::move(ctx), "Fetch.enable", std::move(p));
  std::lock_guard lock(impl_->mu);
  if (!r) {
    impl_->handler = nullptr;
    co_return r.error();
  }
  impl_->intercepting = true;
  co_return Result<void>();
}

// Does nothing when interception is already off. The state is cleared before Fetch.disable is
// sent, so paused events that arrive afterwards are no longer forwarded.
asio::awaitable<void> Page::DisableInterception(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->handler && !impl_->intercepting) co_return;
    impl_->handler = nullptr;
    impl_->intercepting = false;
  }
  (void)co_await impl_->Call(Bounded(limit), "Fetch.disable");
}

asio::awaitable<Result<void>> Page::SetDocumentContent(std::string html, Context ctx) {
  if (impl_->IsCrashed()) co_return Error("page crashed");
  // The main frame's id is the target's id. The document is written straight
  // into the message: it is most of what the service sends per document.
  std::string params;
  // Reserves the HTML size plus one sixteenth for escapes, plus the id and room for the keys. For
  // example, 1600 bytes of HTML and a 32-byte id reserve 1764.
  params.reserve(html.size() + html.size() / 16 + impl_->target.size() + 32);
  params.append("{\"frameId\":");
  AppendPlainJsonString(params, impl_->target);
  params.append(",\"html\":");
  AppendPlainJsonString(params, html);
  params.push_back('}');
  // Releases the caller's copy before the await, so the document is not held twice while the call
  // is in flight.
  html = {};
  auto r = co_await impl_->conn->CallWithParamsText(std::move(ctx), "Page.setDocumentContent", params, impl_->session);
  if (!r) co_return r.error();
  co_return Result<void>();
}

// Evaluates kLoadWait and waits for its promise. A thrown exception becomes an error, with the
// exception's description preferred over the summary text.
asio::awaitable<Result<void>> Page::WaitLoad(Context ctx) {
  json::object p{{"expression", kLoadWait}, {"awaitPromise", true}, {"returnByValue", true}};
  auto r = co_await impl_->Call(ctx, "Runtime.evaluate", std::move(p));
  if (!r) co_return r.error();
  if (const json::object* o = r->if_object()) {
    if (const json::value* ex = o->if_contains("exceptionDetails"); ex && ex->is_object()) {
      std::string text = StringField(ex->get_object(), "text");
      if (const json::value* e = ex->get_object().if_contains("exception"); e && e->is_object()) {
        std::string d = StringField(e->get_object(), "description");
        if (!d.empty()) text = d;
      }
      co_return Error("load wait failed: " + (text.empty() ? std::string("exception") : text));
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::string>> Page::PrintToPDF(Context ctx, PrintParams p) {
  json::object o;
  // Boolean options are sent only when they are true; sizes, margins and scale are always sent.
  if (p.landscape) o["landscape"] = true;
  if (p.display_header_footer) o["displayHeaderFooter"] = true;
  if (p.print_background) o["printBackground"] = true;
  o["scale"] = p.scale;
  o["paperWidth"] = p.paper_width;
  o["paperHeight"] = p.paper_height;
  o["marginTop"] = p.margin_top;
  o["marginBottom"] = p.margin_bottom;
  o["marginLeft"] = p.margin_left;
  o["marginRight"] = p.margin_right;
  if (p.page_ranges) o["pageRanges"] = *p.page_ranges;
  if (p.header_template) o["headerTemplate"] = *p.header_template;
  if (p.footer_template) o["footerTemplate"] = *p.footer_template;
  if (p.prefer_css_page_size) o["preferCSSPageSize"] = true;
  if (p.generate_tagged_pdf) o["generateTaggedPDF"] = true;
  if (p.generate_document_outline) o["generateDocumentOutline"] = true;
  o["transferMode"] = "ReturnAsStream";
  auto r = co_await impl_->Call(ctx, "Page.printToPDF", std::move(o));
  if (!r) co_return r.error();
  std::string handle = r->is_object() ? StringField(r->get_object(), "stream") : "";
  if (handle.empty()) co_return Error("Page.printToPDF: reply without a stream");
  // The handle is to be passed to ReadStream.
  co_return Result<std::string>(boost::system::in_place_value, std::move(handle));
}

// Reads the stream chunk by chunk into *out, decoding base64 when the reply says so, until eof.
// The empty-read count is never reset, so 100 empty replies over the whole stream are allowed and
// the 101st is an error.
asio::awaitable<Result<void>> Page::ReadStream(Context ctx, std::string handle, std::string* out) {
  // A stream that keeps answering with nothing is broken, not slow.
  constexpr int kMaxEmptyReads = 100;
  int empty_reads = 0;
  for (;;) {
    json::object p{{"handle", handle}, {"size", kReadChunk}};
    auto r = co_await impl_->Call(ctx, "IO.read", std::move(p));
    if (!r) co_return r.error();
    const json::object* o = r->if_object();
    if (o == nullptr) co_return Error("IO.read: malformed reply");
    const json::value* data = o->if_contains("data");
    if (data != nullptr && data->is_string()) {
      std::string_view chunk = data->get_string();
      const json::value* b64 = o->if_contains("base64Encoded");
      if (b64 != nullptr && b64->is_bool() && b64->get_bool()) {
        if (!Base64DecodeAppend(chunk, out)) co_return Error("IO.read: invalid base64 data");
      } else {
        out->append(chunk);
      }
    }
    const json::value* eof = o->if_contains("eof");
    if (eof != nullptr && eof->is_bool() && eof->get_bool()) co_return Result<void>();
    if (data == nullptr || !data->is_string() || data->get_string().empty()) {
      if (++empty_reads > kMaxEmptyReads) co_return Error("IO.read: stream yields no data");
    }
  }
}

// Setting `closed` under the lock makes a second Close and the destructor do nothing. If the
// connection is broken, nothing is sent.
asio::awaitable<void> Page::Close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) co_return;
    impl_->closed = true;
    impl_->handler = nullptr;
  }
  if (impl_->conn->Broken()) co_return;
  auto r = co_await impl_->Call(Bounded(limit), "Page.close");
  impl_->conn->Unsubscribe(impl_->session);
  // If Page.close failed, Target.closeTarget is tried as well.
  if (!r) {
    json::object p{{"targetId", impl_->target}};
    (void)co_await impl_->conn->Call(Bounded(limit), "Target.closeTarget", std::move(p));
  }
}

}  // namespace qp::cdp
