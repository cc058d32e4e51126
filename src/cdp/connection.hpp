// One DevTools WebSocket connection to a browser.
//
// Calls are matched to their replies by id; events are routed by session id
// to the handler subscribed for that session ("" is the browser itself). One
// read loop per connection does both. Writes are serialised through the
// connection's strand and a queue, because the WebSocket allows only one
// pending write while many coroutines call at once.
//
// A broken connection (the browser died, the socket closed, Close was called)
// fails every pending call and every later one at once with an error that
// wraps ErrConnectionClosed(); nothing hangs on a dead browser. A call also
// ends with its context's error when the context ends first; its reply, if it
// comes later, is dropped.
//
// When a session detaches or its renderer crashes, the pending calls of that
// session fail with "page closed" / "page crashed" instead of waiting forever.
//
// Internal to the DevTools client: it speaks Boost.JSON.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qp::cdp {

// "browser connection closed"
const Error& ErrConnectionClosed();

// Largest message the connection accepts from the browser. Replies carry
// whole PDF chunks and documents, so it is far above the WebSocket default.
inline constexpr size_t kMaxMessageBytes = 256u << 20;

// Called on the connection's read loop: must be quick and must not block.
using EventHandler = std::function<void(std::string_view method, const boost::json::object& params)>;

class Connection {
 public:
  // Connects to a "ws://host:port/path" DevTools endpoint. The connect and
  // the handshake are bounded by `timeout`.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(
      boost::asio::any_io_executor executor, std::string url, std::chrono::milliseconds timeout);

  ~Connection();  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `method` with `params` on `session` ("" for the browser) and waits
  // for the reply's "result", bounded by `ctx`.
  boost::asio::awaitable<Result<boost::json::value>> Call(Context ctx, std::string method,
                                                          boost::json::object params = {},
                                                          std::string session = {});

  // Call with the params already written as a JSON object text, for calls
  // that carry a whole document: it goes into the message as it is, without
  // a copy into a JSON tree and a second pass to write it out.
  boost::asio::awaitable<Result<boost::json::value>> CallWithParamsText(Context ctx, std::string method,
                                                                        std::string_view params_text,
                                                                        std::string session = {});

  // Routes the events of `session` to `handler` (replacing any earlier one).
  void Subscribe(const std::string& session, EventHandler handler);
  void Unsubscribe(const std::string& session);

  // Closes the socket; pending and later calls fail.
  void Close();

  // The error every call now fails with, or none while the connection works.
  std::optional<Error> Broken() const;

  // Runs `fn` once when the connection breaks, on the thread that notices it
  // (at once on this thread when it is broken already). It must be quick and
  // must not call back into this connection under a lock of its own.
  void OnBroken(std::function<void()> fn);

  boost::asio::any_io_executor Executor() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qp::cdp
