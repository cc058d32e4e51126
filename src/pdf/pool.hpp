// The browser pool: a fixed number of headless browsers launched at start-up,
// a first-in first-out queue of idle ones, and a first-in first-out queue of
// borrowers waiting for one.
//
//   auto pool = co_await NewBrowserPool(rt, 3, "");   // launches 3 browsers
//   auto b = co_await (*pool)->Get(ctx);              // waits for an idle one
//   ... print with *b ...
//   (*pool)->Put(*b);                                 // on every path
//   co_await (*pool)->Close();
//
// Get waits without any thread lock until a browser is returned, the pool
// closes ("browser pool is closed") or its context ends (the context's own
// error). Put and Close are exclusive through one mutex that is held only
// for queue operations; browsers are closed outside it, in the background.
//
// Each browser prints document after document on one working page (see
// cdp::Browser::TakePage) and replaces it after `page_max_uses` documents,
// after any document that did not finish cleanly, and when its renderer has
// grown too large; PageRecycles counts the replacements.
//
// A browser whose process died or whose connection broke is not lent again:
// when it comes back with Put, dies while idle, or is found dead in the idle
// queue by Get, it is closed (its process reaped, its profile removed) and a
// replacement is launched in the background, so one crash costs one
// document, not every later one. Health counts only live idle browsers as
// available.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cdp/browser.hpp"

namespace qp {
class Runtime;
}

namespace qp::pdf {

using BrowserPtr = std::shared_ptr<cdp::Browser>;
using HealthValue = std::variant<int64_t, bool>;

// The pool's own switches, after the client's defaults: headless, no
// sandbox, all browser traffic sent to a proxy that is not there, and no
// network connection of the browser's own at all: its background services
// (component updates, network time, optimization hints and models, media
// routing, autofill) are off, and every host name, the proxy's address
// included, resolves to nothing, so that a fetch the request filter never
// sees (a preconnect, a navigation's early connection) fails before a
// socket is opened.
std::vector<cdp::Flag> PoolFlags();

// What Get answers when its queue limit is reached: "too many documents
// waiting for a browser".
const Error& ErrQueueFull();

inline constexpr int64_t kDefaultPageMaxUses = 100;

struct PoolOptions {
  // Documents a browser prints on one page before it opens a new one; at
  // least 1 (1: a new page for every document).
  int64_t page_max_uses = kDefaultPageMaxUses;
  // At most this many borrowers may wait at once (0: no limit); one more
  // gets ErrQueueFull. Checked together with queueing, so a burst cannot
  // overshoot it.
  int64_t queue_limit = 0;
};

class BrowserPool {
 public:
  ~BrowserPool();
  BrowserPool(const BrowserPool&) = delete;
  BrowserPool& operator=(const BrowserPool&) = delete;

  // An idle browser, or "browser pool is closed", or the context's error,
  // or ErrQueueFull when no browser is idle and the queue limit is reached.
  boost::asio::awaitable<Result<BrowserPtr>> Get(Context ctx);

  // Gives a browser back. On a closed pool, or when the queue already holds
  // `size` browsers, the browser is closed instead (the latter with a warning).
  void Put(BrowserPtr browser);

  // Gives back a browser whose last generation ended by its deadline or
  // cancellation: it may be stuck. It is lent again only after it answers a
  // short probe; one that does not is killed and replaced, so a hung
  // browser costs one document, not every later one.
  void PutSuspect(BrowserPtr browser);

  // Closes the pool and its idle browsers and waits for the pool's
  // background work; browsers still lent are closed as they come back.
  // Idempotent; the error is always none.
  boost::asio::awaitable<std::optional<Error>> Close();

  // Closes the pool and kills every browser at once, lent ones too, without
  // asking them first (processes reaped, profiles removed): for a process
  // that has to stop now.
  boost::asio::awaitable<void> Abort();

  // {"available": live idle browsers, "closed": bool, "size": size}.
  std::map<std::string, HealthValue> Health() const;

  int64_t Size() const;
  // Working pages replaced so far, over all browsers of the pool.
  int64_t PageRecycles() const;
  // Borrowers waiting for a browser now.
  int64_t Waiting() const;
  // Browsers whose process runs and answers, idle or lent.
  int64_t Alive() const;
  // Browsers replaced because they died or stopped answering.
  int64_t BrowserRestarts() const;
  // Called with the time each successful Get waited (zero when a browser was
  // idle). Set once before the pool is shared; called on any thread.
  void OnBorrowed(std::function<void(std::chrono::nanoseconds waited)> observer);
  const std::string& ChromiumPath() const;

  struct State;

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<BrowserPool>>> NewBrowserPool(const Runtime&, int64_t,
                                                                                      std::string, PoolOptions);
  explicit BrowserPool(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Chooses the executable (`chromium_path` as given, else an installed browser,
// else the managed one) and launches `size` browsers one after another.
// Errors also for a negative size and for page_max_uses below 1.
boost::asio::awaitable<Result<std::shared_ptr<BrowserPool>>> NewBrowserPool(const Runtime& rt, int64_t size,
                                                                            std::string chromium_path,
                                                                            PoolOptions options = {});

}  // namespace qp::pdf
