// A page (tab) of a running browser, attached over its own DevTools session.
//
// A page is opened by Browser::NewPage on "about:blank" with the client's
// default device emulation (1280x800 desktop, no touch, a desktop user agent,
// accept-language "en"). The operations map one to one onto the print step of
// a generation:
//
//   Page p = ...;                                   // Browser::NewPage
//   co_await p.EnableInterception(filter);          // Fetch.enable "*"
//   co_await p.SetDocumentContent(html, ctx);
//   co_await p.WaitLoad(ctx);                       // document loaded
//   auto stream = co_await p.PrintToPDF(ctx, params);
//   co_await p.ReadStream(ctx, *stream, pdf);
//   co_await p.DisableInterception();
//   co_await p.Close();
//
// Operations that take a Context end with its error (ErrCanceled,
// ErrDeadlineExceeded) when it ends first. A dead browser fails every
// operation at once with an error wrapping ErrConnectionClosed().
//
// Interception: every request of the page pauses and reaches the handler,
// each in a coroutine of its own, off the connection's read loop. The handler
// decides; the page sends the answer. Answers that fail (the page closed
// meanwhile) are dropped quietly, and so are handlers that throw (the request
// is then failed).
//
// A Page is a handle: copies refer to the same page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qp::cdp {

class Connection;

struct PausedRequest {
  std::string request_id;
  std::string url;
  std::string method;
  std::string resource_type;  // "Document", "Image", "Stylesheet", ...
};

// What to do with a paused request.
struct RequestAnswer {
  enum class Kind { kContinue, kFail, kFulfill };
  Kind kind = Kind::kContinue;
  std::string error_reason;  // kFail: a network error reason such as "BlockedByClient"
  int response_code = 200;   // kFulfill
  std::vector<std::pair<std::string, std::string>> headers;  // kFulfill
  std::string body;          // kFulfill: raw bytes

  static RequestAnswer Continue() { return {}; }
  static RequestAnswer Fail(std::string reason) {
    RequestAnswer a;
    a.kind = Kind::kFail;
    a.error_reason = std::move(reason);
    return a;
  }
  static RequestAnswer Fulfill(int code, std::vector<std::pair<std::string, std::string>> headers,
                               std::string body) {
    RequestAnswer a;
    a.kind = Kind::kFulfill;
    a.response_code = code;
    a.headers = std::move(headers);
    a.body = std::move(body);
    return a;
  }
};

// Decides one paused request, in a coroutine of its own (so a slow decision
// holds neither the connection's read loop nor other requests). Called for
// several requests at once, from any of the runtime's threads.
using RequestHandler = std::function<boost::asio::awaitable<RequestAnswer>(PausedRequest)>;

// Page.printToPDF parameters. Booleans are sent only when true; optional
// texts only when set; numbers always. The PDF always comes as a stream.
struct PrintParams {
  bool landscape = false;
  bool display_header_footer = false;
  bool print_background = false;
  double scale = 1;
  double paper_width = 8.5;  // inches
  double paper_height = 11;
  double margin_top = 0.4;
  double margin_bottom = 0.4;
  double margin_left = 0.4;
  double margin_right = 0.4;
  std::optional<std::string> page_ranges;
  std::optional<std::string> header_template;
  std::optional<std::string> footer_template;
  bool prefer_css_page_size = false;
  bool generate_tagged_pdf = false;
  bool generate_document_outline = false;
};

class Page {
 public:
  const std::string& TargetID() const;
  const std::string& SessionID() const;

  // True once the page's renderer process has died. Every later call on the
  // page fails at once with "page crashed" instead of waiting for a renderer
  // that is not there; calls pending at that moment fail the same way.
  bool Crashed() const;

  // One round trip to the page's renderer: "page crashed" when it is gone.
  boost::asio::awaitable<Result<void>> Check(Context ctx);

  // True once the main frame has committed a navigation after the page was
  // opened (a document that sent the page elsewhere): what it shows now is
  // no longer a document set by SetDocumentContent.
  bool Navigated() const;

  // How long a tear-down call may take: a healthy browser answers well within
  // it, so a tear-down that takes longer means the browser is stuck.
  static constexpr std::chrono::milliseconds kCloseTimeout{5000};

  // Fetch.enable with the pattern "*", routing paused requests to `handler`.
  // On a page that intercepts already, only the handler is replaced: no
  // round trip, and no request slips through in between.
  boost::asio::awaitable<Result<void>> EnableInterception(RequestHandler handler, Context ctx = {});
  // Stops routing paused requests and sends Fetch.disable, waiting at most
  // `limit` for the answer; errors ignored.
  boost::asio::awaitable<void> DisableInterception(std::chrono::milliseconds limit = kCloseTimeout);

  // Replaces the main frame's document with `html`. Bounded by `ctx`: a
  // browser that never answers must not hold a generation forever.
  boost::asio::awaitable<Result<void>> SetDocumentContent(std::string html, Context ctx = {});

  // Returns once the document's ready state is "complete" (at once when it
  // already is, otherwise on the window's load event). Works through the
  // protocol, not through the document's scripts.
  boost::asio::awaitable<Result<void>> WaitLoad(Context ctx);

  // Page.printToPDF; returns the handle of the stream holding the PDF.
  boost::asio::awaitable<Result<std::string>> PrintToPDF(Context ctx, PrintParams params);

  // Reads the stream `handle` to its end, appending the decoded bytes to *out.
  boost::asio::awaitable<Result<void>> ReadStream(Context ctx, std::string handle, std::string* out);

  // Closes the page (Page.close, or Target.closeTarget if that fails), each
  // call bounded by `limit`; errors ignored; safe to call twice. A call that
  // times out has still been sent: a browser that is only slow carries it out.
  boost::asio::awaitable<void> Close(std::chrono::milliseconds limit = kCloseTimeout);

  // Opens a page on `conn` (used by Browser). A failure after the target
  // exists closes the target again.
  static boost::asio::awaitable<Result<Page>> Open(std::shared_ptr<Connection> conn, std::string user_agent,
                                                   Context ctx);

  struct Impl;

 private:
  // The browser's record of the page as its working page: documents
  // printed on it, and the resources its renderer's caches were filled under.
  friend class Browser;
  struct UseRecord {
    int64_t printed = 0;
    std::weak_ptr<const void> resources;
  };
  UseRecord& Record() const;

  explicit Page(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qp::cdp
