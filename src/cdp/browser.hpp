// A running browser process and its DevTools connection.
//
// Launch starts the executable with DefaultFlags() followed by the caller's
// switches, in a fresh profile folder, tied to our process so that it dies
// with us. It waits (bounded) for "DevTools listening on ws://..." on the
// browser's standard error, connects, and switches on target discovery. On
// every failure path the process is killed and reaped and its profile folder
// removed.
//
// A Browser is used by one generation at a time (the pool sees to that) but
// its operations are safe from any thread. Close is the orderly end:
// Browser.close over DevTools (bounded), SIGKILL after a short grace, reaping,
// and removal of the profile folder. A Browser dropped without Close is
// killed and cleaned up synchronously by its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cdp/flags.hpp"
#include "cdp/page.hpp"

namespace qp {
class Runtime;
}

namespace qp::cdp {

// How long a browser keeps its working page (see Browser::TakePage).
struct PagePolicy {
  // Documents printed on one page before it is replaced; 1 gives every
  // document a page of its own.
  int64_t max_uses = 1;
  // A page whose document left the browser's largest renderer holding more
  // than this much private memory (LargestRendererMemory) is replaced, so one
  // huge document does not leave a bloated renderer behind. 0: no bound.
  int64_t renderer_memory_limit = 0;
  // Called once for every working page that is replaced, on whichever
  // thread decides it; must be quick.
  std::function<void()> on_recycle;
};

struct LaunchOptions {
  std::string executable;
  std::vector<Flag> flags;  // after DefaultFlags()
  std::chrono::milliseconds startup_timeout{20000};
  PagePolicy pages;
};

// argv[1..] of a launch: DefaultFlags(profile_dir) then `flags`, as text.
std::vector<std::string> LaunchArguments(const std::vector<Flag>& flags, std::string_view profile_dir);

class Browser {
 public:
  static boost::asio::awaitable<Result<std::shared_ptr<Browser>>> Launch(const Runtime& rt, LaunchOptions opts);

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  int Pid() const;
  const std::string& ProfileDir() const;
  const std::string& DevToolsURL() const;
  // The desktop user agent pages announce.
  const std::string& UserAgent() const;

  // False once the process has exited, the connection broke, or Close began.
  bool Alive() const;

  // Runs `fn` once when the browser's connection breaks: the process died,
  // or Close began. Called on whichever thread notices it, at once when it
  // is broken already; `fn` must be quick and take no lock that is held
  // while this browser is closed or dropped.
  void OnDown(std::function<void()> fn);

  // One DevTools round trip to the browser process, bounded by `ctx`: an
  // error when the browser does not answer (stuck, stopped, gone).
  boost::asio::awaitable<Result<void>> Probe(Context ctx);

  // A new page on "about:blank". Takes the page opened ahead by PreparePage
  // when there is one. Bounded by `ctx`.
  boost::asio::awaitable<Result<Page>> NewPage(Context ctx = {});

  // Starts opening the next page in the background, so that the next
  // NewPage does not wait for tab creation. No effect when one is prepared
  // or being prepared already, or when a working page is kept.
  void PreparePage();

  // The page for the next document: the working page kept from the last one
  // when it still answers (one round trip) and its documents loaded under
  // the same `resources`, else a new page (as NewPage). `resources` stands
  // for what the renderer's caches may hold answers from (for documents
  // with stored images: the image table they are served from): a page that
  // printed under another version is replaced, so nothing cached from an
  // older version shows. Bounded by `ctx`. One page is out at a time.
  //
  // SetDocumentContent replaces the document, not its window: what one
  // document's scripts leave on the window, and the content-security
  // policies of its meta elements, stay for the next document on the page
  // (policies add up). Documents that run no scripts and all carry the same
  // policy, as the generator's do, see nothing of each other.
  boost::asio::awaitable<Result<Page>> TakePage(Context ctx, std::shared_ptr<const void> resources = {});

  // Ends a document on `page`. The page is kept for the next document when
  // the document finished cleanly (`clean`), the page is sound (renderer
  // alive, not navigated away), it has printed fewer than max_uses
  // documents and the renderer's memory is within the bound. Otherwise it is
  // replaced: closed in the background and its successor opened at once,
  // ahead of the next document. Never waits.
  void ReturnPage(Page page, bool clean);

  // Ends the browser; idempotent. Never fails. A browser known to be stuck
  // is not asked first (`ask` false): it is killed at once.
  boost::asio::awaitable<void> Close(bool ask = true);

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qp::cdp
