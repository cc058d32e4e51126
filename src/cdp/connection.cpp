/*
 * Runs one DevTools WebSocket connection. Connect resolves the endpoint, connects and handshakes,
 * then starts a read loop on the Impl's strand that hands each incoming text to Dispatch. A call
 * registers a OneShot waiter under its id in the pending map, and Send queues the text on the
 * strand, where a single WriteLoop drains the outbox one write at a time. Dispatch completes the
 * waiter whose id matches a reply and routes id-less events to the handler subscribed for their
 * session. The mutex guards pending, handlers, broken and on_broken, which any thread touches;
 * outbox, writing and socket_closed are touched only on the strand.
 */
#include "cdp/connection.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/waiter.hpp"

namespace qp::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A function-local static gives a single sentinel object, so every closed-connection error built
// by ClosedError wraps the same one whatever its reason text.
const Error& ErrConnectionClosed() {
  static const Error err = Error::Sentinel("browser connection closed");
  return err;
}

namespace {

// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so the loops test the code and fail the connection themselves.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Puts the reason after the sentinel's text and keeps the sentinel wrapped, so a read failure, a
// write failure and Close all give errors of one kind with different detail.
Error ClosedError(std::string_view why) {
  return Error::Wrapping(std::string(ErrConnectionClosed().text()) + ": " + std::string(why),
                         ErrConnectionClosed());
}

// What Dispatch needs to finish a call: the waiter to complete, the session that FailSession
// matches on, and the method name that prefixes an error reply.
struct PendingCall {
  std::shared_ptr<OneShot<json::value>> waiter;
  std::string session;
  std::string method;
};

struct Endpoint {
  std::string host;
  std::string port;
  std::string target;
};

Result<Endpoint> ParseWebSocketURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) return Error("unsupported DevTools endpoint: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint ep;
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size() ||
      (authority.find(']') != std::string_view::npos && colon < authority.find(']'))) {
    return Error("DevTools endpoint without a port: " + std::string(url));
  }
  std::string_view host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ep.host = std::string(host);
  ep.port = std::string(authority.substr(colon + 1));
  return ep;
}

// Turns a DevTools error object into one line: method M with
// {"message":"bad","code":-3,"data":"x"} gives "M: bad (-3): x"; an object without a string
// message reads "M: error", and a non-object error is written out as JSON.
std::string ErrorText(const std::string& method, const json::value& err) {
  std::string text = method + ": ";
  if (const json::object* o = err.if_object()) {
    if (const json::value* m = o->if_contains("message"); m && m->is_string()) {
      text += std::string(m->get_string());
    } else {
      text += "error";
    }
    if (const json::value* c = o->if_contains("code"); c && c->is_int64()) {
      text += " (" + std::to_string(c->get_int64()) + ")";
    }
    if (const json::value* d = o->if_contains("data"); d && d->is_string()) {
      text += ": " + std::string(d->get_string());
    }
  } else {
    text += json::serialize(err);
  }
  return text;
}

}  // namespace

// Shared state of a connection, held by shared_ptr so the read loop, the write loop and posted
// handlers keep it alive after the Connection object is gone.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor ex)
      : executor(ex), strand(asio::make_strand(ex)), ws(strand) {}

  asio::any_io_executor executor;
  // ws is built on this strand, and Send and Close post their socket work to it, which gives the
  // one-at-a-time access the stream needs.
  asio::strand<asio::any_io_executor> strand;
  websocket::stream<beast::tcp_stream> ws;

  mutable std::mutex mu;
  // Calls awaiting a reply, by message id. Dispatch, Fail, FailSession and a caller whose wait
  // failed all remove entries under the lock, so only one of them takes a given entry.
  std::unordered_map<int64_t, PendingCall> pending;
  // Event handlers by session id; "" is the browser-level session.
  std::unordered_map<std::string, EventHandler> handlers;
  // First error the connection broke with; once set it is never replaced, and every new call
  // returns it.
  std::optional<Error> broken;
  std::vector<std::function<void()>> on_broken;
  // Atomic so concurrent calls get distinct ids without taking the mutex.
  std::atomic<int64_t> next_id{1};

  // Strand only.
  std::deque<std::string> outbox;
  // True while a WriteLoop runs; Send starts a new loop only when it is false, so at most one
  // async_write is in flight.
  bool writing = false;
  // Set by CloseSocket so the socket is shut down only once and Send stops queueing.
  bool socket_closed = false;

  // Both lists are moved out under the lock and completed after it, so waiters and OnBroken
  // callbacks never run with mu held; a callback that locks it again would otherwise deadlock on
  // the non-recursive mutex. Only the first error is kept, so a later failure such as Close after
  // a read error still reports the original cause, and emptying on_broken means each callback runs
  // once.
  void Fail(const Error& err) {
    std::unordered_map<int64_t, PendingCall> calls;
    std::vector<std::function<void()>> notify;
    Error why = err;
    {
      std::lock_guard lock(mu);
      if (!broken) broken = err;
      why = *broken;
      calls.swap(pending);
      notify.swap(on_broken);
    }
    for (auto& [id, call] : calls) call.waiter->Fail(why);
    for (auto& fn : notify) fn();
  }

  // Fails only the calls of one session, such as a detached or crashed page, and leaves the rest
  // of the connection working; as in Fail, the waiters are completed outside the lock.
  void FailSession(const std::string& session, const Error& err) {
    std::vector<PendingCall> calls;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.session == session) {
          calls.push_back(std::move(it->second));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& call : calls) call.waiter->Fail(err);
  }

  // Strand only.
  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    // Errors from shutdown and close are ignored because the socket goes away either way; closing
    // it makes the pending read fail, which ends ReadLoop.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // A message with an id finishes its call; any other message with a string method is an event.
  // Unparsable messages are logged at debug level and dropped.
  void Dispatch(std::string_view text) {
    json::parse_options opt;
    // The nesting limit is raised far above Boost.JSON's default of 32, and malformed UTF-8 from
    // the browser is accepted rather than losing the whole message.
    opt.max_depth = 1000;
    opt.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    json::value msg = json::parse(text, ec, {}, opt);
    if (ec || !msg.is_object()) {
      log::Debug().Err(ec ? ec.message() : "not an object").Msg("Unreadable DevTools message");
      return;
    }
    json::object& obj = msg.get_object();
    if (const json::value* id = obj.if_contains("id")) {
      boost::system::error_code nec;
      // An id that is not a number, or that does not convert to int64, drops the message.
      auto n = id->to_number<int64_t>(nec);
      if (nec) return;
      PendingCall call;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(n);
        if (it == pending.end()) return;  // its caller gave up
        call = std::move(it->second);
        pending.erase(it);
      }
      // An "error" member wins over "result"; a reply with neither completes with an empty object
      // so the caller still gets a value.
      if (const json::value* err = obj.if_contains("error")) {
        call.waiter->Fail(Error(ErrorText(call.method, *err)));
      } else if (json::value* res = obj.if_contains("result")) {
        // The result is moved out of the parsed message, which is discarded afterwards.
        call.waiter->Set(std::move(*res));
      } else {
        call.waiter->Set(json::object());
      }
      return;
    }
    const json::value* method = obj.if_contains("method");
    if (method == nullptr || !method->is_string()) return;
    std::string_view name = method->get_string();
    std::string session;
    if (const json::value* s = obj.if_contains("sessionId"); s && s->is_string()) session = s->get_string();
    // Events without an object params get this shared empty object, so handlers always receive an
    // object.
    static const json::object kEmpty;
    const json::value* params = obj.if_contains("params");
    const json::object& p = params != nullptr && params->is_object() ? params->get_object() : kEmpty;

    // A browser-level detach and a per-session crash fail that session's calls before the event is
    // routed. A detach also removes the page's handler, while the browser's own handler (session
    // "") still receives the event below.
    if (session.empty() && name == "Target.detachedFromTarget") {
      if (const json::value* s = p.if_contains("sessionId"); s && s->is_string()) {
        std::string gone(s->get_string());
        FailSession(gone, Error("page closed"));
        std::lock_guard lock(mu);
        handlers.erase(gone);
      }
    } else if (!session.empty() && name == "Inspector.targetCrashed") {
      FailSession(session, Error("page crashed"));
    }

    // The handler is copied out and run without the lock, so it may Subscribe or Unsubscribe
    // itself; a handler removed meanwhile can still receive this one event.
    EventHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(session);
      if (it == handlers.end()) return;
      handler = it->second;
    }
    handler(name, p);
  }

  // The coroutine holds a shared_ptr, keeping Impl alive while a read is pending. It ends only
  // when a read fails, which Close brings about by closing the socket on the strand.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Impl> self) {
    beast::flat_buffer buf;
    for (;;) {
      // async_read appends to the buffer, so it is emptied before each message.
      buf.clear();
      auto [ec, n] = co_await self->ws.async_read(buf, kUseTuple);
      if (ec) {
        // Any read error, including the browser closing the socket, breaks the whole connection
        // rather than one call.
        self->Fail(ClosedError(ec.message()));
        self->CloseSocket();
        co_return;
      }
      auto data = buf.cdata();
      self->Dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
  }

  // A message stays at the front of the queue until its write completes, because async_write reads
  // from that string while it runs; only then is it popped.
  static asio::awaitable<void> WriteLoop(std::shared_ptr<Impl> self) {
    while (!self->outbox.empty()) {
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(self->outbox.front()), kUseTuple);
      if (ec) {
        // On a write error the rest of the queue is dropped: Fail gives every registered call its
        // error, and socket_closed then stops Send from queueing more.
        self->outbox.clear();
        self->writing = false;
        self->Fail(ClosedError(ec.message()));
        self->CloseSocket();
        co_return;
      }
      self->outbox.pop_front();
    }
    self->writing = false;
  }

  // Callable from any thread: the text is moved into a handler posted to the strand, which queues
  // it and starts WriteLoop when none is running.
  void Send(std::string text) {
    asio::post(strand, [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->socket_closed) return;  // its call has been failed already
      self->outbox.push_back(std::move(text));
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->strand, WriteLoop(self), asio::detached);
    });
  }
};

// Each failing step returns its own error naming the URL; a Connection is created only after the
// handshake succeeds and the read loop has been started.
asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::Connect(asio::any_io_executor executor,
                                                                         std::string url,
                                                                         std::chrono::milliseconds timeout) {
  auto ep = ParseWebSocketURL(url);
  if (!ep) co_return ep.error();
  auto impl = std::make_shared<Impl>(executor);

  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(ep->host, ep->port, kUseTuple);
  if (rec) co_return Error("failed to resolve DevTools endpoint " + url + ": " + rec.message());

  auto& tcp_layer = beast::get_lowest_layer(impl->ws);
  tcp_layer.expires_after(timeout);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(results, kUseTuple);
  if (cec) co_return Error("failed to connect to DevTools endpoint " + url + ": " + cec.message());

  // Raises the incoming message limit to kMaxMessageBytes; auto_fragment(false) sends each
  // outgoing message as a single frame.
  impl->ws.read_message_max(kMaxMessageBytes);
  impl->ws.auto_fragment(false);
  // The browser is local: a socket that closes is the only failure signal we
  // need, so the stream keeps no idle timer of its own.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl->ws.set_option(t);
  // The tcp_stream expiry bounded only the connect. It is cleared because the WebSocket timeout
  // option now bounds the handshake, and leaving it armed would cut the established connection
  // later.
  tcp_layer.expires_never();
  // ParseWebSocketURL stripped the brackets from an IPv6 host; they go back for the handshake's
  // host value, so ::1 and 9222 become [::1]:9222.
  std::string host = ep->host.find(':') != std::string::npos ? "[" + ep->host + "]" : ep->host;
  auto [hec] = co_await impl->ws.async_handshake(host + ":" + ep->port, ep->target, kUseTuple);
  if (hec) co_return Error("DevTools handshake with " + url + " failed: " + hec.message());

  // The read loop starts before the Connection is returned, so replies to its first calls are
  // read.
  asio::co_spawn(impl->strand, Impl::ReadLoop(impl), asio::detached);
  co_return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

// Destroying the Connection closes it; Impl lives on until the loops and posted handlers holding
// it finish.
Connection::~Connection() { Close(); }

// The params are written to text at once and the tree is emptied, so its memory is freed while the
// call waits for its reply.
asio::awaitable<Result<json::value>> Connection::Call(Context ctx, std::string method, json::object params,
                                                      std::string session) {
  std::string params_text = json::serialize(params);
  params = {};
  co_return co_await CallWithParamsText(std::move(ctx), std::move(method), params_text, std::move(session));
}

asio::awaitable<Result<json::value>> Connection::CallWithParamsText(Context ctx, std::string method,
                                                                    std::string_view params_text,
                                                                    std::string session) {
  // A context that has already ended fails the call before an id is taken or anything is sent.
  if (auto e = ctx.Err()) co_return *e;
  int64_t id = impl_->next_id.fetch_add(1);
  std::string text;
  // Reserves room for the fixed keys and the id; escaping in method or session may still grow the
  // string.
  text.reserve(params_text.size() + method.size() + session.size() + 64);
  text.append("{\"id\":").append(std::to_string(id)).append(",\"method\":");
  AppendPlainJsonString(text, method);
  // params_text goes in as it is, so it must already be one JSON object; the sessionId key is
  // added only for a non-empty session.
  text.append(",\"params\":").append(params_text);
  if (!session.empty()) {
    text.append(",\"sessionId\":");
    AppendPlainJsonString(text, session);
  }
  text.push_back('}');
  // The browser leaves a message with malformed UTF-8 unanswered. Text from
  // files (CSV, table HTML, command-line values) can hold such bytes; they
  // become U+FFFD, which is also how a browser decodes them in a page.
  if (!IsValidUtf8(text)) text = ToValidUtf8(text);

  auto waiter = std::make_shared<OneShot<json::value>>(impl_->executor);
  {
    std::lock_guard lock(impl_->mu);
    // Checking broken and inserting under the same lock that Fail holds while it empties pending
    // means a call is either refused here with the stored error or present when Fail sweeps the
    // map; it cannot be inserted after the sweep and wait forever.
    if (impl_->broken) co_return *impl_->broken;
    impl_->pending.emplace(id, PendingCall{waiter, std::move(session), std::move(method)});
  }
  // Sending only after registration means even a quick reply finds its waiter in pending.
  impl_->Send(std::move(text));
  Result<json::value> r = co_await waiter->Get(std::move(ctx));
  // A failed wait (context ended, or failed by Fail or FailSession) removes the id so a late reply
  // is dropped in Dispatch; erasing an id already taken does nothing.
  if (!r) {
    std::lock_guard lock(impl_->mu);
    impl_->pending.erase(id);
  }
  co_return r;
}

// Replaces any earlier handler for the session; Dispatch uses it from the next event it looks up.
void Connection::Subscribe(const std::string& session, EventHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[session] = std::move(handler);
}

void Connection::Unsubscribe(const std::string& session) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(session);
}

// Fail runs at once on the calling thread, so waiters finish immediately; the socket itself is
// closed on the strand, where CloseSocket must run, and that also ends ReadLoop.
void Connection::Close() {
  impl_->Fail(ClosedError("closed by the client"));
  asio::post(impl_->strand, [self = impl_] { self->CloseSocket(); });
}

std::optional<Error> Connection::Broken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->broken;
}

// The check and the push share the lock with Fail, so fn is either queued before Fail swaps the
// list out or run here at once; it cannot be missed.
void Connection::OnBroken(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->broken) {
      impl_->on_broken.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

asio::any_io_executor Connection::Executor() const { return impl_->executor; }

}  // namespace qp::cdp
