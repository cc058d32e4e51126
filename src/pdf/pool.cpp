#include "pdf/pool.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/waiter.hpp"
#include "cdp/finder.hpp"

namespace qp::pdf {

namespace asio = boost::asio;

namespace {

// A replacement for a dead browser is retried a few times, spaced out, then
// given up with an error log: a browser that cannot start at all is an
// operator's problem, and retrying for ever would only hide it.
constexpr int kReplaceAttempts = 3;
constexpr auto kReplaceBackoff = std::chrono::seconds(1);
// A browser whose generation ran into its deadline must answer a trivial
// DevTools call within this long to be lent again. The browser process
// answers it from its own thread in milliseconds even while a page is busy
// printing, so missing it means the browser is stuck, not slow.
constexpr auto kProbeTimeout = std::chrono::seconds(3);

// A working page is replaced once its document leaves the renderer holding
// more private memory than this. Printing invoices, a renderer grows from
// about 40 MiB to a plateau of 90-115 MiB within 50 documents and stays
// there. It does not give back what a large document took: a 90-page table
// leaves it at 170-190 MiB, a 600-page one at 260 MiB, for good, which it
// would carry into every later document.
constexpr int64_t kRendererMemoryLimit = int64_t{192} << 20;

Error ClosedError() { return Error("browser pool is closed"); }

}  // namespace

const Error& ErrQueueFull() {
  static const Error err = Error::Sentinel("too many documents waiting for a browser");
  return err;
}

std::vector<cdp::Flag> PoolFlags() {
  return {
      {"headless", {}},
      {"no-sandbox", {}},
      {"disable-gpu", {}},
      {"disable-dev-shm-usage", {}},
      {"disable-setuid-sandbox", {}},
      {"no-first-run", {}},
      {"no-default-browser-check", {}},
      {"proxy-server", {"http://127.0.0.1:1"}},
      {"proxy-bypass-list", {"<-loopback>"}},
      {"disable-component-update", {}},
      {"disable-domain-reliability", {}},
      {"no-pings", {}},
      {"host-resolver-rules", {"MAP * ~NOTFOUND"}},
      // Merged into the client's own feature list at launch.
      {"disable-features",
       {"NetworkTimeServiceQuerying", "OptimizationHints", "OptimizationHintsFetching",
        "OptimizationGuideModelDownloading", "OptimizationTargetPrediction", "OptimizationGuideOnDeviceModel",
        "MediaRouter", "AutofillServerCommunication", "CertificateTransparencyComponentUpdater", "Translate"}},
  };
}

struct BrowserPool::State : std::enable_shared_from_this<BrowserPool::State> {
  State(const Runtime& r, int64_t n, std::string path, PoolOptions o)
      : rt(r), size(n), chromium_path(std::move(path)), options(o) {}

  const Runtime& rt;
  const int64_t size;
  const std::string chromium_path;
  const PoolOptions options;
  std::atomic<int64_t> page_recycles{0};

  mutable std::mutex mu;
  bool closed = false;
  std::deque<BrowserPtr> idle;
  std::deque<std::shared_ptr<OneShot<BrowserPtr>>> waiters;
  int background = 0;
  std::shared_ptr<Waiter> drained;  // completed when `background` drops to 0
  // Every browser launched, to count the live ones whether idle or lent.
  std::vector<std::weak_ptr<cdp::Browser>> launched;
  std::atomic<int64_t> restarts{0};
  std::function<void(std::chrono::nanoseconds)> on_borrowed;

  asio::awaitable<Result<BrowserPtr>> CreateBrowser() {
    cdp::LaunchOptions opts;
    opts.executable = chromium_path;
    opts.flags = PoolFlags();
    opts.pages.max_uses = options.page_max_uses;
    opts.pages.renderer_memory_limit = kRendererMemoryLimit;
    // A lent browser may outlive the pool: it counts only while the pool is there.
    opts.pages.on_recycle = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->page_recycles.fetch_add(1, std::memory_order_relaxed);
    };
    auto b = co_await cdp::Browser::Launch(rt, std::move(opts));
    if (b) {
      Watch(*b);
      std::lock_guard lock(mu);
      std::erase_if(launched, [](const auto& w) { return w.expired(); });
      launched.push_back(*b);
    }
    co_return b;
  }

  // A browser that dies while idle is noticed when its connection drops,
  // not only when someone next borrows it: its process is reaped, its
  // profile removed and its place refilled at once. Dying while lent or
  // while being closed is left to Put and Close.
  void Watch(const BrowserPtr& b) {
    std::weak_ptr<State> weak_self = weak_from_this();
    std::weak_ptr<cdp::Browser> weak_browser = b;
    auto ex = rt.Executor();
    b->OnDown([weak_self, weak_browser, ex] {
      // Off the connection's thread and out of whatever lock it holds.
      asio::post(ex, [weak_self, weak_browser] {
        auto self = weak_self.lock();
        auto gone = weak_browser.lock();
        if (self && gone) self->ReplaceIfIdle(gone);
      });
    });
  }

  void ReplaceIfIdle(const BrowserPtr& gone) {
    BrowserPtr dead;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (*it == gone) {
          dead = std::move(*it);
          idle.erase(it);
          break;
        }
      }
    }
    if (dead) Replace(std::move(dead));
  }

  // The end of a loan: back to the queue, or closed, or replaced when dead.
  void Return(BrowserPtr browser) {
    BrowserPtr to_close;
    bool replace = false;
    {
      // Tested under the lock: a browser that dies after this test is
      // already queued when Watch looks for it.
      std::lock_guard lock(mu);
      if (closed) {
        to_close = std::move(browser);
      } else if (!browser->Alive()) {
        replace = true;
      } else {
        to_close = OfferLocked(std::move(browser));
      }
    }
    if (replace) Replace(std::move(browser));
    if (to_close) CloseLater(std::move(to_close));
  }

  static asio::awaitable<void> ProbeOp(std::shared_ptr<State> self, BrowserPtr b) {
    auto answered = co_await b->Probe(Context().WithTimeout(kProbeTimeout));
    if (answered || !b->Alive()) {
      self->Return(std::move(b));
      co_return;
    }
    log::Warn().Err(answered.error()).Int("pid", b->Pid()).Msg("Browser stopped answering, launching a replacement");
    co_await ReplaceOp(self, std::move(b), false);
  }

  // Hands `b` to the oldest borrower still waiting, or queues it. Returns the
  // browser when it has to be closed instead. Caller holds `mu`.
  BrowserPtr OfferLocked(BrowserPtr b) {
    if (closed) return b;
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      BrowserPtr copy = b;
      if (w->Set(std::move(copy))) return nullptr;
      // That borrower's context ended first: try the next one.
    }
    if (static_cast<int64_t>(idle.size()) >= size) {
      log::Warn().Msg("Browser pool full, closing extra browser instance");
      return b;
    }
    // While it waits, the browser opens the page for its next document.
    b->PreparePage();
    idle.push_back(std::move(b));
    return nullptr;
  }

  // Work that Close must wait for. Caller does not hold `mu`.
  void Background(asio::awaitable<void> op) {
    {
      std::lock_guard lock(mu);
      ++background;
    }
    rt.Spawn([](std::shared_ptr<State> self, asio::awaitable<void> op) -> asio::awaitable<void> {
      try {
        co_await std::move(op);
      } catch (...) {
        self->Done();
        throw;
      }
      self->Done();
    }(shared_from_this(), std::move(op)));
  }

  void Done() {
    std::shared_ptr<Waiter> d;
    {
      std::lock_guard lock(mu);
      if (--background == 0) d = std::move(drained);
    }
    if (d) d->Complete(std::nullopt);
  }

  void CloseLater(BrowserPtr b) {
    Background([](BrowserPtr b) -> asio::awaitable<void> { co_await b->Close(); }(std::move(b)));
  }

  void Replace(BrowserPtr dead) {
    log::Warn().Int("pid", dead->Pid()).Msg("Browser is no longer running, launching a replacement");
    Background(ReplaceOp(shared_from_this(), std::move(dead), true));
  }

  // `answering` false: the browser is stuck and is killed without asking.
  static asio::awaitable<void> ReplaceOp(std::shared_ptr<State> self, BrowserPtr dead, bool answering) {
    self->restarts.fetch_add(1, std::memory_order_relaxed);
    co_await dead->Close(answering);
    dead.reset();
    asio::steady_timer timer(self->rt.Executor());
    for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
      {
        std::lock_guard lock(self->mu);
        if (self->closed) co_return;
      }
      auto b = co_await self->CreateBrowser();
      if (b) {
        BrowserPtr extra;
        {
          std::lock_guard lock(self->mu);
          extra = self->OfferLocked(std::move(*b));
        }
        if (extra) co_await extra->Close();
        co_return;
      }
      log::Error().Err(b.error()).Int("attempt", attempt).Msg("Failed to launch a replacement browser");
      timer.expires_after(kReplaceBackoff);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

BrowserPool::~BrowserPool() {
  std::deque<std::shared_ptr<OneShot<BrowserPtr>>> waiters;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    waiters.swap(st_->waiters);
  }
  for (auto& w : waiters) w->Fail(ClosedError());
}

asio::awaitable<Result<BrowserPtr>> BrowserPool::Get(Context ctx) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<BrowserPtr> dead;
  BrowserPtr got;
  bool full = false;
  std::shared_ptr<OneShot<BrowserPtr>> w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) co_return ClosedError();
    while (!st_->idle.empty()) {
      BrowserPtr b = std::move(st_->idle.front());
      st_->idle.pop_front();
      if (b->Alive()) {
        got = std::move(b);
        break;
      }
      dead.push_back(std::move(b));
    }
    if (!got) {
      const int64_t limit = st_->options.queue_limit;
      full = limit > 0 && static_cast<int64_t>(st_->waiters.size()) >= limit;
      if (!full) {
        w = std::make_shared<OneShot<BrowserPtr>>(st_->rt.Executor());
        st_->waiters.push_back(w);
      }
    }
  }
  for (auto& d : dead) st_->Replace(std::move(d));
  if (full) co_return ErrQueueFull();
  if (got) {
    if (st_->on_borrowed) st_->on_borrowed(std::chrono::nanoseconds::zero());
    co_return got;
  }

  auto r = co_await w->Get(std::move(ctx));
  if (r && st_->on_borrowed) st_->on_borrowed(std::chrono::steady_clock::now() - start);
  if (!r) {
    std::lock_guard lock(st_->mu);
    auto& q = st_->waiters;
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (*it == w) {
        q.erase(it);
        break;
      }
    }
  }
  co_return r;
}

void BrowserPool::Put(BrowserPtr browser) {
  if (browser) st_->Return(std::move(browser));
}

void BrowserPool::PutSuspect(BrowserPtr browser) {
  if (browser) st_->Background(State::ProbeOp(st_, std::move(browser)));
}

asio::awaitable<std::optional<Error>> BrowserPool::Close() {
  std::deque<BrowserPtr> idle;
  std::deque<std::shared_ptr<OneShot<BrowserPtr>>> waiters;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) co_return std::nullopt;
    st_->closed = true;
    idle.swap(st_->idle);
    waiters.swap(st_->waiters);
  }
  for (auto& w : waiters) w->Fail(ClosedError());
  for (auto& b : idle) st_->CloseLater(std::move(b));
  std::shared_ptr<Waiter> drained;
  {
    std::lock_guard lock(st_->mu);
    if (st_->background > 0) {
      if (!st_->drained) st_->drained = std::make_shared<Waiter>(st_->rt.Executor());
      drained = st_->drained;
    }
  }
  if (drained) (void)co_await drained->Wait(Context());
  co_return std::nullopt;
}

asio::awaitable<void> BrowserPool::Abort() {
  std::deque<std::shared_ptr<OneShot<BrowserPtr>>> waiters;
  std::vector<std::weak_ptr<cdp::Browser>> launched;
  std::deque<BrowserPtr> idle;  // held until killed below
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    idle.swap(st_->idle);
    waiters.swap(st_->waiters);
    launched = st_->launched;
  }
  for (auto& w : waiters) w->Fail(ClosedError());
  for (auto& w : launched) {
    if (auto b = w.lock()) co_await b->Close(false);
  }
}

std::map<std::string, HealthValue> BrowserPool::Health() const {
  std::lock_guard lock(st_->mu);
  int64_t available = 0;
  for (const auto& b : st_->idle) {
    if (b->Alive()) ++available;
  }
  return {{"size", st_->size}, {"available", available}, {"closed", st_->closed}};
}

int64_t BrowserPool::Size() const { return st_->size; }

int64_t BrowserPool::PageRecycles() const { return st_->page_recycles.load(std::memory_order_relaxed); }

int64_t BrowserPool::Waiting() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int64_t>(st_->waiters.size());
}

int64_t BrowserPool::Alive() const {
  std::vector<std::weak_ptr<cdp::Browser>> launched;
  {
    // Copied out: a browser whose last owner lets go while it is looked at
    // here is destroyed outside the lock.
    std::lock_guard lock(st_->mu);
    launched = st_->launched;
  }
  int64_t n = 0;
  for (const auto& w : launched) {
    if (auto b = w.lock(); b && b->Alive()) ++n;
  }
  return n;
}

int64_t BrowserPool::BrowserRestarts() const { return st_->restarts.load(std::memory_order_relaxed); }

void BrowserPool::OnBorrowed(std::function<void(std::chrono::nanoseconds)> observer) {
  st_->on_borrowed = std::move(observer);
}

const std::string& BrowserPool::ChromiumPath() const { return st_->chromium_path; }

asio::awaitable<Result<std::shared_ptr<BrowserPool>>> NewBrowserPool(const Runtime& rt, int64_t size,
                                                                     std::string chromium_path, PoolOptions options) {
  if (size < 0) co_return Error("browser pool size must not be negative, got " + std::to_string(size));
  if (options.page_max_uses < 1) {
    co_return Error("browser page max uses must be at least 1, got " + std::to_string(options.page_max_uses));
  }
  if (chromium_path.empty()) {
    if (auto found = cdp::FindBrowser()) {
      chromium_path = *found;
      log::Debug().Str("path", chromium_path).Msg("Using installed browser");
    } else {
      log::Debug().Msg("System browser not found, checking the browser cache or downloading a browser");
      auto managed = cdp::GetManagedBrowser();
      if (!managed) co_return Wrap("failed to get browser", managed.error());
      chromium_path = *managed;
      log::Debug().Str("path", chromium_path).Msg("Using managed browser");
    }
  }
  auto st = std::make_shared<BrowserPool::State>(rt, size, std::move(chromium_path), options);
  std::shared_ptr<BrowserPool> pool(new BrowserPool(st));
  for (int64_t i = 0; i < size; ++i) {
    auto b = co_await st->CreateBrowser();
    if (!b) {
      co_await pool->Close();
      co_return Wrap("failed to create browser instance", b.error());
    }
    (*b)->PreparePage();
    std::lock_guard lock(st->mu);
    st->idle.push_back(std::move(*b));
  }
  co_return pool;
}

}  // namespace qp::pdf
