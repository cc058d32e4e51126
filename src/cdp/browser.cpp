#include "cdp/browser.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <unistd.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/waiter.hpp"
#include "cdp/connection.hpp"
#include "cdp/process.hpp"

// Asio's coroutine frames bring their own operator new and delete, which
// GCC 12 fails to pair up and reports as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qp::cdp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Browser.close is asked for politely first; the process gets this long to go.
constexpr auto kBrowserCloseTimeout = std::chrono::seconds(3);
constexpr auto kExitGrace = std::chrono::seconds(2);
constexpr auto kExitPoll = std::chrono::milliseconds(20);
// Opening a tab takes milliseconds; this only stops a hung browser from
// holding an opener for ever.
constexpr auto kOpenTimeout = std::chrono::seconds(60);

constexpr std::string_view kAnnounce = "DevTools listening on ";
constexpr size_t kTailLines = 5;
constexpr size_t kMaxLine = 400;

constexpr const char* kFallbackUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// The browser's standard error: the DevTools announcement first, then it is
// drained for the browser's whole life (a full pipe would stall the browser),
// keeping the last few lines to explain a failed launch.
struct StderrWatch {
  explicit StderrWatch(asio::any_io_executor ex) : url(std::make_shared<OneShot<std::string>>(ex)) {}
  std::shared_ptr<OneShot<std::string>> url;
  std::mutex mu;
  std::deque<std::string> tail;

  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kAnnounce.size()) == kAnnounce) {
      url->Set(std::string(TrimSpace(line.substr(kAnnounce.size()))));
      return;
    }
    if (TrimSpace(line).empty()) return;
    std::lock_guard lock(mu);
    tail.emplace_back(line.substr(0, kMaxLine));
    if (tail.size() > kTailLines) tail.pop_front();
  }

  std::string Tail() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : tail) out += (out.empty() ? "" : " | ") + l;
    return out.empty() ? out : " (browser output: " + out + ")";
  }
};

asio::awaitable<void> ReadStderr(asio::posix::stream_descriptor sd, std::shared_ptr<StderrWatch> w) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) break;
    buf.append(chunk, n);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      w->Line(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > 64 * 1024) buf.clear();  // an endless line is noise
  }
  w->url->Fail(Error("browser exited before announcing its DevTools endpoint" + w->Tail()));
}

std::string DesktopUserAgent(const json::value& version) {
  std::string ua;
  if (const json::object* o = version.if_object()) {
    if (const json::value* v = o->if_contains("userAgent"); v && v->is_string()) ua = v->get_string();
  }
  if (ua.empty()) return kFallbackUserAgent;
  // Pages get the desktop browser's text, not the headless one's.
  for (size_t at; (at = ua.find("HeadlessChrome")) != std::string::npos;) ua.replace(at, 14, "Chrome");
  return ua;
}

}  // namespace

std::vector<std::string> LaunchArguments(const std::vector<Flag>& flags, std::string_view profile_dir) {
  std::vector<std::string> args;
  for (const Flag& f : DefaultFlags(profile_dir)) args.push_back(FlagText(f));
  for (const Flag& f : flags) args.push_back(FlagText(f));
  return args;
}

struct Browser::Impl {
  asio::any_io_executor executor;
  pid_t pid = -1;
  std::string profile_dir;
  std::string ws_url;
  std::string user_agent = kFallbackUserAgent;
  std::shared_ptr<Connection> conn;

  PagePolicy policy;

  mutable std::mutex mu;
  bool closing = false;
  bool finished = false;  // reaped and cleaned up
  std::shared_ptr<OneShot<Page>> next;
  std::optional<Page> kept;  // the working page between documents

  ~Impl() {
    if (conn) conn->Close();
    if (finished) return;
    if (pid > 0) {
      KillGroup(pid);
      Reap(pid);
    }
    RemoveProfileDir(profile_dir);
  }

  static asio::awaitable<void> Opener(std::shared_ptr<Connection> conn, std::string ua,
                                      std::shared_ptr<OneShot<Page>> w) {
    auto r = co_await Page::Open(conn, std::move(ua), Context().WithTimeout(kOpenTimeout));
    if (!r) {
      w->Fail(r.error());
      co_return;
    }
    if (!w->Set(std::move(*r))) co_await r->Close();  // its taker gave up
  }

  std::shared_ptr<OneShot<Page>> StartOpener() {
    auto w = std::make_shared<OneShot<Page>>(executor);
    asio::co_spawn(executor, Opener(conn, user_agent, w), asio::detached);
    return w;
  }

  void Prepare() {
    std::lock_guard lock(mu);
    if (!closing && !next && !kept) next = StartOpener();
  }

  // Closes a working page in the background. It counts as replaced only on
  // a browser that goes on printing.
  void Recycle(Page page) {
    bool serving;
    {
      std::lock_guard lock(mu);
      serving = !closing && !conn->Broken();
    }
    if (serving && policy.on_recycle) policy.on_recycle();
    asio::co_spawn(
        executor, [](Page p) -> asio::awaitable<void> { co_await p.Close(); }(std::move(page)), asio::detached);
  }

  // The page prepared ahead if there is one, else a page being opened now.
  std::shared_ptr<OneShot<Page>> TakeOrOpen() {
    std::lock_guard lock(mu);
    if (closing) return nullptr;
    if (next) return std::move(next);
    return StartOpener();
  }
};

namespace {

asio::awaitable<Result<SpawnedProcess>> SpawnProcess(asio::any_io_executor ex, std::string executable,
                                                     std::vector<std::string> args) {
  auto spawned = std::make_shared<OneShot<SpawnedProcess>>(ex);
  Spawn(std::move(executable), std::move(args), [spawned](Result<SpawnedProcess> r) {
    if (!r) {
      spawned->Fail(r.error());
      return;
    }
    SpawnedProcess sp = *r;
    if (!spawned->Set(std::move(sp))) {
      KillGroup(r->pid);
      Reap(r->pid);
      ::close(r->stderr_fd);
    }
  });
  co_return co_await spawned->Get(Context());
}

// Waits for the DevTools announcement on the browser's standard error, which
// is then drained for the browser's whole life.
asio::awaitable<Result<std::string>> WaitAnnouncement(asio::any_io_executor ex, int stderr_fd, Context ctx,
                                                      std::chrono::milliseconds timeout) {
  auto watch = std::make_shared<StderrWatch>(ex);
  asio::posix::stream_descriptor sd(ex, stderr_fd);
  asio::co_spawn(ex, ReadStderr(std::move(sd), watch), asio::detached);
  auto url = co_await watch->url->Get(std::move(ctx));
  if (url || !Is(url.error(), ErrDeadlineExceeded())) co_return url;
  co_return Error("browser did not announce its DevTools endpoint within " +
                  FormatFloat(std::chrono::duration<double>(timeout).count()) + "s" + watch->Tail());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Browser>>> Browser::Launch(const Runtime& rt, LaunchOptions opts) {
  auto ex = rt.Executor();
  auto dir = MakeProfileDir();
  if (!dir) co_return dir.error();
  // From here on the Impl's destructor kills, reaps and cleans up on every
  // failure path.
  auto impl = std::make_shared<Impl>();
  impl->executor = ex;
  impl->profile_dir = *dir;
  impl->policy = std::move(opts.pages);

  auto sp = co_await SpawnProcess(ex, opts.executable, LaunchArguments(opts.flags, *dir));
  if (!sp) co_return sp.error();
  impl->pid = sp->pid;

  Context launch = Context().WithTimeout(opts.startup_timeout);
  auto url = co_await WaitAnnouncement(ex, sp->stderr_fd, launch, opts.startup_timeout);
  if (!url) co_return url.error();
  impl->ws_url = *url;

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*launch.Deadline() - Clock::now());
  auto conn = co_await Connection::Connect(ex, impl->ws_url, std::max(left, std::chrono::milliseconds(1000)));
  if (!conn) co_return conn.error();
  impl->conn = *conn;

  auto version = co_await impl->conn->Call(launch, "Browser.getVersion");
  if (!version) co_return Wrap("failed to query the browser version", version.error());
  impl->user_agent = DesktopUserAgent(*version);
  json::object discover_params{{"discover", true}};
  auto discover = co_await impl->conn->Call(launch, "Target.setDiscoverTargets", std::move(discover_params));
  if (!discover) co_return Wrap("failed to switch on target discovery", discover.error());
  // The browser starts without a window. A page opened on its own gets a
  // window of its own, which closes with the page: every document would pay
  // for a new browser window and the internal pages the browser builds for
  // each one (about as much CPU as printing the document). One blank page
  // stays open for the browser's life, so document pages open as tabs of its
  // window instead. It is never attached to and goes away with the browser.
  json::object anchor_params{{"url", "about:blank"}};
  auto anchor = co_await impl->conn->Call(launch, "Target.createTarget", std::move(anchor_params));
  if (!anchor) co_return Wrap("failed to open the browser's window", anchor.error());
  co_return std::shared_ptr<Browser>(new Browser(std::move(impl)));
}

Browser::~Browser() = default;

int Browser::Pid() const { return impl_->pid; }
const std::string& Browser::ProfileDir() const { return impl_->profile_dir; }
const std::string& Browser::DevToolsURL() const { return impl_->ws_url; }
const std::string& Browser::UserAgent() const { return impl_->user_agent; }

bool Browser::Alive() const {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return false;
  }
  if (impl_->conn->Broken()) return false;
  return !HasExited(impl_->pid);
}

void Browser::OnDown(std::function<void()> fn) { impl_->conn->OnBroken(std::move(fn)); }

asio::awaitable<Result<void>> Browser::Probe(Context ctx) {
  auto r = co_await impl_->conn->Call(std::move(ctx), "Browser.getVersion");
  if (!r) co_return r.error();
  co_return Result<void>();
}

void Browser::PreparePage() { impl_->Prepare(); }

asio::awaitable<Result<Page>> Browser::NewPage(Context ctx) {
  // Pages are always opened by a background opener, never bound to `ctx`:
  // a context that ends half-way through Target.createTarget would otherwise
  // leave a tab behind whose id nobody learns. The opener closes a page that
  // nobody took.
  for (int attempt = 0;; ++attempt) {
    auto w = impl_->TakeOrOpen();
    if (!w) co_return Error("browser is closed");
    auto r = co_await w->Get(ctx);
    // A page opened ahead loses its renderer when that process dies while
    // the browser waits for work, and the browser may learn of it only when
    // it next talks to the renderer: one round trip tells before the page
    // is handed out. A page that fails it is dropped, which closes it in the
    // background: a stuck browser must not hold the caller past `ctx`.
    if (r) {
      if (auto live = co_await r->Check(ctx); !live) r = live.error();
    }
    // A page prepared long ago may have failed for a reason that is gone:
    // one fresh try, then the error stands.
    if (r || ctx.Err() || attempt == 1 || impl_->conn->Broken()) co_return r;
  }
}

asio::awaitable<Result<Page>> Browser::TakePage(Context ctx, std::shared_ptr<const void> resources) {
  std::optional<Page> kept;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) co_return Error("browser is closed");
    kept.swap(impl_->kept);
  }
  if (kept) {
    const std::weak_ptr<const void>& filled = kept->Record().resources;
    const bool same = !filled.owner_before(resources) && !resources.owner_before(filled);
    // Its renderer may have died while the browser waited for work, which
    // the browser learns only when it next talks to it.
    if (same && !kept->Crashed()) {
      if (auto live = co_await kept->Check(ctx); live) co_return std::move(*kept);
    }
    impl_->Recycle(std::move(*kept));
  }
  auto page = co_await NewPage(std::move(ctx));
  if (page) page->Record().resources = resources;
  co_return page;
}

void Browser::ReturnPage(Page page, bool clean) {
  const PagePolicy& policy = impl_->policy;
  bool keep = clean && ++page.Record().printed < policy.max_uses && !page.Crashed() && !page.Navigated();
  if (keep && policy.renderer_memory_limit > 0) {
    keep = LargestRendererMemory(impl_->pid) <= policy.renderer_memory_limit;
  }
  if (keep) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closing && !impl_->kept) {
      impl_->kept.emplace(std::move(page));
      return;
    }
  }
  impl_->Recycle(std::move(page));
  impl_->Prepare();
}

asio::awaitable<void> Browser::Close(bool ask) {
  std::optional<Page> kept;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) co_return;
    impl_->closing = true;
    impl_->next.reset();
    kept.swap(impl_->kept);  // goes with the browser
  }
  if (ask && !impl_->conn->Broken()) {
    (void)co_await impl_->conn->Call(Context().WithTimeout(kBrowserCloseTimeout), "Browser.close");
  }
  asio::steady_timer timer(impl_->executor);
  auto grace = ask ? kExitGrace : Clock::duration::zero();
  for (auto until = Clock::now() + grace; Clock::now() < until && !HasExited(impl_->pid);) {
    timer.expires_after(kExitPoll);
    (void)co_await timer.async_wait(kUseTuple);
  }
  // Also sweeps the helper processes of the group; the leader is not reaped
  // yet, so its pid cannot have been reused.
  KillGroup(impl_->pid);
  Reap(impl_->pid);
  impl_->conn->Close();
  RemoveProfileDir(impl_->profile_dir);
  std::lock_guard lock(impl_->mu);
  impl_->finished = true;
}

}  // namespace qp::cdp
