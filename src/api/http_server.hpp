// The HTTP/1.1 server: plain TCP, keep-alive, one coroutine per connection.
//
// Per request: the header block is read first (at most 1 MiB; more gets 431),
// then the handler runs with the body still on the wire; the body is read
// only when the handler asks for it, under the limit the middleware set. The
// answer goes out once the handler has returned, with "Content-Length".
//
// Time-outs (0 or below: none):
// - read: the whole request, headers and body, from its first byte; the same
//   span bounds the wait for the next request on a kept-alive connection;
// - write: from the end of the request's headers to the end of its answer.
// While the handler runs after its body was read, the server watches the
// connection; when the client goes away the request's context is cancelled.
// Bytes of a pipelined next request are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/http.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace qp::api {
namespace detail {
struct ServerImpl;
}

// What Serve returns after Close: "http: Server closed".
const Error& ErrServerClosed();

// Runs `loop` on `ex`. When an exception ends it, `failed` gets "http: accept
// loop failed: " and the exception's text: a loop that dies must not leave
// its server looking alive.
void SpawnReporting(const asio::any_io_executor& ex, asio::awaitable<void> loop, std::function<void(Error)> failed);

// What a graceful end left behind: the requests answered after accepting
// stopped, and the requests still running at the time-out, cut off.
struct DrainResult {
  int64_t finished = 0;
  int64_t cut_off = 0;
};

// The most bytes of a request's start line and header fields.
inline constexpr uint64_t kMaxHeaderBytes = 1 << 20;

// The service's read time-out.
inline constexpr Clock::duration kServiceReadTimeout = std::chrono::seconds(30);
// The service's write time-out: 10 s beyond the generation deadline, so that
// an answer can still go out after the deadline has cancelled a generation.
// No time-out when there is no deadline (`pdf_timeout_seconds` 0 or below):
// a shorter one would cut off answers that may legitimately take longer.
Clock::duration ServiceWriteTimeout(int32_t pdf_timeout_seconds);

class Server {
 public:
  // Serves on ":" + `port` (every interface; IPv6 and IPv4 where the system
  // has both). `port` "0" picks a free port (see Port()).
  Server(asio::io_context& io, std::string port, Clock::duration read_timeout,
         Clock::duration write_timeout, HandlerFunc handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listen address, ":" + port as given.
  std::string Addr() const;

  // Binds and listens. Error e.g. "listen tcp :9813: bind: address already in use".
  Result<void> Listen();
  // The port listened on, after Listen.
  uint16_t Port() const;

  // Accepts connections until the listener fails or Close is called, and
  // returns why (ErrServerClosed after Close). Blocks the calling thread: the
  // io_context must be run by other threads.
  Error Serve();
  // The same without blocking: `done` gets what Serve would return.
  void Start(std::function<void(Error)> done);

  // Stops accepting. Connections in progress finish on their own.
  void Close();

  // The first step of a graceful end: every answer from now on carries
  // "Connection: close" and ends its connection; accepting goes on.
  void BeginDrain();
  // The second: stops accepting (Serve returns ErrServerClosed), closes idle
  // connections, waits up to `timeout` until every request received has been
  // answered, then cuts off the rest (their contexts are cancelled and their
  // connections closed). `done` gets the counts, on a thread of the
  // io_context.
  void Shutdown(Clock::duration timeout, std::function<void(DrainResult)> done);

 private:
  std::shared_ptr<detail::ServerImpl> impl_;
};

}  // namespace qp::api
