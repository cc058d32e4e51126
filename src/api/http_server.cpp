#include "api/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/middleware.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace qp::api {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

Clock::duration ServiceWriteTimeout(int32_t pdf_timeout_seconds) {
  if (pdf_timeout_seconds <= 0) return Clock::duration::zero();
  return std::chrono::seconds(int64_t{pdf_timeout_seconds} + 10);
}

const Error& ErrServerClosed() {
  static const Error err = Error::Sentinel("http: Server closed");
  return err;
}

void SpawnReporting(const asio::any_io_executor& ex, asio::awaitable<void> loop, std::function<void(Error)> failed) {
  asio::co_spawn(ex, std::move(loop), [failed = std::move(failed)](std::exception_ptr e) {
    if (!e) return;
    failed(Error("http: accept loop failed: " + DescribeFault(e)));
  });
}

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// An unread body up to this size is read and dropped so that the connection
// can serve the next request; a larger one closes the connection.
constexpr uint64_t kMaxDrainBytes = 256 << 10;
// Memory reserved up front for a body of announced length; the rest grows
// as the bytes arrive.
constexpr uint64_t kBodyReserveCap = 1 << 20;
// While a handler runs, bytes of a pipelined next request are collected up
// to this amount; beyond it the server stops watching for the client leaving.
constexpr size_t kMaxWatchedBytes = 64 << 10;
constexpr size_t kWatchChunk = 4096;
// After the last answer on a connection, the time left to the client to read
// it before the socket is closed (closing with unread input sends a reset
// that can destroy the answer in flight).
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How often a drain looks whether the last request has been answered.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

using Deadline = std::optional<Clock::time_point>;

Deadline After(Clock::duration d) {
  if (d <= Clock::duration::zero()) return std::nullopt;
  return Clock::now() + d;
}

// Reads one request into plain strings. The stock parser stores header
// fields in a container that throws on a value over 64 KiB, from inside the
// read; here a field may be as long as the header block allows.
class RequestReader final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<Headers::Field> fields;
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str,
                       int v, error_code& ec) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  // An announced length reserves memory only up to a cap; the rest grows as
  // the bytes arrive.
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code& ec) override {
    if (length) body.reserve(static_cast<size_t>(std::min(*length, kBodyReserveCap)));
    ec = {};
  }
  size_t on_body_impl(beast::string_view data, error_code& ec) override {
    body.append(data.data(), data.size());
    ec = {};
    return data.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(uint64_t, beast::string_view data, error_code& ec) override {
    body.append(data.data(), data.size());
    ec = {};
    return data.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

using ResponseMessage = http::response<http::span_body<const char>>;

// Runs `op` (an awaitable giving a tuple that starts with an error code) until
// `deadline`; when the deadline comes first the operation is cancelled and
// the result is beast::error::timeout.
template <class Op>
asio::awaitable<error_code> Bounded(Op op, Deadline deadline) {
  if (!deadline) {
    auto r = co_await std::move(op);
    co_return std::get<0>(r);
  }
  // Not even started once the time is up: a write that would still succeed
  // must not slip through after its deadline.
  if (Clock::now() >= *deadline) co_return make_error_code(beast::error::timeout);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kUseTuple));
  if (r.index() == 0) co_return std::get<0>(std::get<0>(r));
  co_return make_error_code(beast::error::timeout);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// A line break inside a value would end the header early; it becomes a blank.
std::string CleanFieldValue(std::string_view v) {
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Header fields the server writes itself.
bool IsFramingField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

bool IsMalformedRequest(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Error BodyReadError(const error_code& ec) {
  if (ec == http::error::body_limit) return ErrBodyTooLarge();
  if (ec == beast::error::timeout) return Error("i/o timeout");
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof) {
    return Error("unexpected EOF");
  }
  return Error(ec.message());
}

Result<std::string> TextResult(std::string s) {
  return Result<std::string>(boost::system::in_place_value, std::move(s));
}

bool IsAbort(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const AbortHandler&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec.value() == ENFILE;
}

class Connection;

// The open connections of one server, for its graceful end.
struct ConnectionSet {
  // Set when the drain begins: answers carry "Connection: close" and no
  // connection is kept for a next request.
  std::atomic<bool> draining{false};

  std::mutex mu;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open;
  int64_t busy = 0;      // requests received and not yet answered
  int64_t lingering = 0;  // connections giving a last answer time to be read
  bool counting = false;  // between the end of accepting and the cut-off
  int64_t finished = 0;   // requests ended while counting

  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu);
    for (auto& [key, weak] : open) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

struct Settings {
  HandlerFunc handler;
  Clock::duration read_timeout;
  Clock::duration write_timeout;
  std::shared_ptr<ConnectionSet> connections = std::make_shared<ConnectionSet>();
};

// One client connection: reads requests one after another, runs the handler
// for each and writes its answer. Everything of one connection runs on its
// own strand, so the handler, the body reader and the watcher never overlap.
class Connection final : public BodySource, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, std::shared_ptr<const Settings> settings)
      : sock_(std::move(sock)), settings_(std::move(settings)), body_done_(sock_.get_executor()) {}

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
    ConnectionSet& set = *self->settings_->connections;
    {
      std::lock_guard lock(set.mu);
      set.open.emplace(self.get(), self);
    }
    struct Unregister {
      ConnectionSet& set;
      const Connection* conn;
      ~Unregister() {
        std::lock_guard lock(set.mu);
        set.open.erase(conn);
      }
    } unregister{set, self.get()};
    try {
      error_code ec;
      tcp::endpoint peer = self->sock_.remote_endpoint(ec);
      if (!ec) {
        self->remote_ = FormatEndpoint(peer);
        co_await self->Loop();
      }
    } catch (...) {
      // A failure of the connection itself ends only this connection.
    }
    error_code ignored;
    self->sock_.close(ignored);
  }

  asio::awaitable<Result<std::string>> Read(std::optional<uint64_t> limit) override;

  // From any thread. An idle connection (no request received, or waiting
  // for the next one) is closed. `cut` also ends one in the middle of a
  // request: its context is cancelled, and the socket is shut down so that
  // a read of its body ends too, while the handler still runs to its end.
  void CloseFromOutside(bool cut) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), cut] {
      error_code ignored;
      if (self->busy_ || self->lingering_) {
        if (!cut) return;
        self->request_ctx_.Cancel();
        self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->sock_.close(ignored);
    });
  }

 private:
  // A received request, counted from the end of its header until it has been
  // answered.
  class Busy {
   public:
    explicit Busy(Connection& c) : c_(c) {
      c_.busy_ = true;
      ConnectionSet& set = *c_.settings_->connections;
      std::lock_guard lock(set.mu);
      ++set.busy;
    }
    ~Busy() {
      c_.busy_ = false;
      ConnectionSet& set = *c_.settings_->connections;
      std::lock_guard lock(set.mu);
      --set.busy;
      if (set.counting) ++set.finished;
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Connection& c_;
  };

  asio::awaitable<void> Loop();
  asio::awaitable<bool> ServeOne();
  asio::awaitable<void> RunHandler(Request& req, Response& res, std::exception_ptr& fault);
  asio::awaitable<void> WatchPeer(Context ctx);
  asio::awaitable<bool> Drain();
  asio::awaitable<bool> WriteResponse(std::string_view method, const Response& res, bool keep,
                                      int version = 11);
  asio::awaitable<void> AnswerAndClose(int code);
  asio::awaitable<void> LingerClose();

  tcp::socket sock_;
  std::shared_ptr<const Settings> settings_;
  beast::flat_buffer buf_;
  std::string remote_;
  std::optional<RequestReader> parser_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  // Wakes the watcher once the body has been read.
  asio::steady_timer body_done_;

  // State of the request at hand.
  bool body_pending_ = false;      // body bytes are still on the wire
  bool body_failed_ = false;       // reading the body failed or was refused
  bool expects_continue_ = false;  // the client waits for "100 Continue"
  bool continue_sent_ = false;
  bool peer_gone_ = false;
  // Only touched on the connection's strand.
  bool busy_ = false;
  bool lingering_ = false;
  std::optional<Busy> busy_guard_;
  Context request_ctx_;
};

asio::awaitable<void> Connection::Loop() {
  bool first = true;
  for (;;) {
    if (!first && buf_.size() == 0) {
      error_code ec = co_await Bounded(sock_.async_wait(tcp::socket::wait_read, kUseTuple),
                                       After(settings_->read_timeout));
      if (ec) co_return;
    }
    first = false;
    read_deadline_ = After(settings_->read_timeout);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    // The limit is the route's business, set when the body is read; until
    // then an announced length must not fail the header.
    parser_->body_limit(boost::none);
    error_code ec =
        co_await Bounded(http::async_read_header(sock_, buf_, *parser_, kUseTuple), read_deadline_);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await AnswerAndClose(431);
      } else if (IsMalformedRequest(ec)) {
        co_await AnswerAndClose(400);
      }
      co_return;
    }
    // Closed from outside while the header's completion was on its way.
    if (!sock_.is_open()) co_return;
    write_deadline_ = After(settings_->write_timeout);
    busy_guard_.emplace(*this);
    bool more = co_await ServeOne();
    busy_guard_.reset();
    if (!more) co_return;
  }
}

asio::awaitable<bool> Connection::ServeOne() {
  RequestReader& msg = *parser_;
  Request req;
  req.SetMethod(std::move(msg.method));
  if (!req.SetTarget(std::move(msg.target))) {
    co_await AnswerAndClose(400);
    co_return false;
  }
  for (auto& [name, value] : msg.fields) req.Header().Add(std::move(name), std::move(value));
  req.SetRemoteAddr(remote_);
  Context ctx = Context().WithCancel();
  request_ctx_ = ctx;
  req.SetCtx(ctx);
  req.SetBodySource(this);

  body_pending_ = !parser_->is_done();
  body_failed_ = false;
  continue_sent_ = false;
  peer_gone_ = false;
  expects_continue_ = body_pending_ && msg.version >= 11 &&
                      EqualFold(TrimSpace(req.Header().Value("Expect")), "100-continue");
  bool keep = parser_->keep_alive();

  Response res;
  std::exception_ptr fault;
  co_await (RunHandler(req, res, fault) || WatchPeer(ctx));
  ctx.Cancel();
  if (fault) {
    if (!IsAbort(fault)) {
      log::Error().Str("panic", DescribeFault(fault)).Str("remote_addr", remote_).Msg(
          "Request handler failed");
    }
    co_return false;
  }

  if (body_pending_ && keep && !body_failed_) {
    // A client still waiting for "100 Continue" may never send the body.
    keep = !(expects_continue_ && !continue_sent_) && co_await Drain();
  }
  if (body_failed_ || peer_gone_ || settings_->connections->draining) keep = false;
  if (!co_await WriteResponse(req.Method(), res, keep, msg.version)) co_return false;
  if (!keep) {
    busy_guard_.reset();  // answered; what follows is only the connection's end
    co_await LingerClose();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::RunHandler(Request& req, Response& res,
                                             std::exception_ptr& fault) {
  try {
    co_await settings_->handler(req, res);
  } catch (...) {
    fault = std::current_exception();
  }
}

// Reads ahead while the handler runs, to notice the client leaving. It starts
// only once the body is off the wire and ends when the request is over (the
// parallel wait in ServeOne cancels it); it never ends on its own, so that
// the handler is never cancelled by it.
asio::awaitable<void> Connection::WatchPeer(Context ctx) {
  try {
    if (body_pending_ && !body_failed_) {
      body_done_.expires_at(Clock::time_point::max());
      co_await body_done_.async_wait(kUseTuple);
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (cs.cancelled() == asio::cancellation_type::none && !body_pending_ && !body_failed_ &&
           buf_.size() < kMaxWatchedBytes) {
      auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(kWatchChunk), kUseTuple);
      buf_.commit(n);  // bytes of the next request, kept even when cancelled
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        peer_gone_ = true;
        ctx.Cancel();
        break;
      }
    }
  } catch (...) {
    // Cancelled between two waits, or watching failed: wait for the end below.
  }
  try {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    asio::steady_timer until_cancelled(sock_.get_executor(), Clock::time_point::max());
    co_await until_cancelled.async_wait(kUseTuple);
  } catch (...) {
  }
}

asio::awaitable<Result<std::string>> Connection::Read(std::optional<uint64_t> limit) {
  if (!body_pending_) co_return TextResult({});
  if (body_failed_) co_return Error("http: request body unavailable");
  auto fail = [this](Error e) -> Result<std::string> {
    body_failed_ = true;
    body_done_.cancel();
    return e;
  };
  if (limit) {
    if (auto length = parser_->content_length(); length && *length > *limit) {
      co_return fail(ErrBodyTooLarge());
    }
    parser_->body_limit(*limit);
  } else {
    parser_->body_limit(boost::none);
  }
  if (expects_continue_ && !continue_sent_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    continue_sent_ = true;
    error_code ec = co_await Bounded(
        asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple),
        write_deadline_);
    if (ec) co_return fail(BodyReadError(ec));
  }
  error_code ec =
      co_await Bounded(http::async_read(sock_, buf_, *parser_, kUseTuple), read_deadline_);
  if (ec) co_return fail(BodyReadError(ec));
  body_pending_ = false;
  body_done_.cancel();
  co_return TextResult(std::move(parser_->body));
}

asio::awaitable<bool> Connection::Drain() {
  if (auto length = parser_->content_length(); length && *length > kMaxDrainBytes) {
    co_return false;
  }
  parser_->body_limit(kMaxDrainBytes);
  error_code ec =
      co_await Bounded(http::async_read(sock_, buf_, *parser_, kUseTuple), read_deadline_);
  if (ec) co_return false;
  body_pending_ = false;
  co_return true;
}

asio::awaitable<bool> Connection::WriteResponse(std::string_view method, const Response& res,
                                                bool keep, int version) {
  int code = res.Status() == 0 ? 200 : res.Status();
  if (code < 100 || code > 999) code = 500;
  ResponseMessage msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(code));
  std::string reason(StatusText(code));
  if (reason.empty()) reason = "status code " + std::to_string(code);
  msg.reason(reason);

  // Fields in the order of their names, so that the answer does not depend on
  // which layer set a header first.
  std::vector<const Headers::Field*> fields;
  for (const auto& f : res.Header().All()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });
  for (const auto* f : fields) {
    if (!ValidFieldName(f->first) || IsFramingField(f->first)) continue;
    msg.insert(f->first, CleanFieldValue(f->second));
  }
  if (!keep) {
    msg.insert("Connection", "close");
  } else if (version < 11) {
    msg.insert("Connection", "keep-alive");  // 1.0 clients close unless told otherwise
  }
  if (!res.Header().Has("Date")) msg.insert("Date", HttpDate());

  bool bodyless_status = code < 200 || code == 204 || code == 304;
  std::string_view body = res.Body();
  if (!bodyless_status) msg.insert("Content-Length", std::to_string(body.size()));
  if (!bodyless_status && method != "HEAD") {
    msg.body() = http::span_body<const char>::value_type(body.data(), body.size());
  }
  http::response_serializer<http::span_body<const char>> sr(msg);
  error_code ec = co_await Bounded(http::async_write(sock_, sr, kUseTuple), write_deadline_);
  co_return !ec;
}

// The plain-text answer to a request that cannot be served ("431 Request
// Header Fields Too Large"), after which the connection ends.
asio::awaitable<void> Connection::AnswerAndClose(int code) {
  Response res;
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.SetStatus(code);
  res.SetBody(std::to_string(code) + " " + std::string(StatusText(code)));
  write_deadline_ = After(settings_->write_timeout);
  if (co_await WriteResponse("GET", res, false)) co_await LingerClose();
}

asio::awaitable<void> Connection::LingerClose() {
  // Counted, so that a drain does not end the process under an answer the
  // client has not read yet.
  struct Counted {
    Connection& c;
    explicit Counted(Connection& conn) : c(conn) {
      c.lingering_ = true;
      std::lock_guard lock(c.settings_->connections->mu);
      ++c.settings_->connections->lingering;
    }
    ~Counted() {
      c.lingering_ = false;
      std::lock_guard lock(c.settings_->connections->mu);
      --c.settings_->connections->lingering;
    }
  } counted(*this);
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  Deadline until = Clock::now() + kLingerTime;
  std::array<char, 4096> scratch;
  for (;;) {
    error_code ec = co_await Bounded(sock_.async_read_some(asio::buffer(scratch), kUseTuple), until);
    if (ec) break;
  }
}

}  // namespace

namespace detail {

struct ServerImpl {
  ServerImpl(asio::io_context& io_context, std::string p, std::shared_ptr<const Settings> s)
      : io(io_context),
        port(std::move(p)),
        settings(std::move(s)),
        strand(asio::make_strand(io)),
        acceptor(strand) {}

  asio::io_context& io;
  std::string port;
  std::shared_ptr<const Settings> settings;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};

  std::string Addr() const { return ":" + port; }
};

}  // namespace detail

namespace {

struct OpenFailure {
  error_code ec;
  const char* step = "";
};

std::optional<OpenFailure> OpenAcceptor(tcp::acceptor& a, const tcp::endpoint& ep) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return OpenFailure{ec, "socket"};
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return OpenFailure{ec, "bind"};
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return OpenFailure{ec, "listen"};
  }
  return std::nullopt;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<detail::ServerImpl> self,
                                 std::function<void(Error)> done) {
  Clock::duration backoff = Clock::duration::zero();
  for (;;) {
    tcp::socket sock(asio::make_strand(self->io));
    auto [ec] = co_await self->acceptor.async_accept(sock, kUseTuple);
    if (ec) {
      if (self->closed) {
        done(ErrServerClosed());
        co_return;
      }
      if (IsTemporaryAcceptError(ec)) {
        backoff = backoff == Clock::duration::zero()
                      ? Clock::duration(kMinAcceptBackoff)
                      : std::min<Clock::duration>(backoff * 2, kMaxAcceptBackoff);
        // Clients wait unserved meanwhile (descriptors or memory ran out):
        // an operator must be able to see it.
        log::Warn()
            .Err("accept tcp " + self->Addr() + ": " + LowerFirst(ec.message()))
            .Dur("delay", backoff)
            .Msg("Accept failed, retrying");
        asio::steady_timer pause(self->strand, backoff);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      done(Error("accept tcp " + self->Addr() + ": " + LowerFirst(ec.message())));
      co_return;
    }
    backoff = Clock::duration::zero();
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    auto executor = sock.get_executor();
    auto conn = std::make_shared<Connection>(std::move(sock), self->settings);
    asio::co_spawn(executor, Connection::Run(std::move(conn)), asio::detached);
  }
}

}  // namespace

Server::Server(asio::io_context& io, std::string port, Clock::duration read_timeout,
               Clock::duration write_timeout, HandlerFunc handler)
    : impl_(std::make_shared<detail::ServerImpl>(
          io, std::move(port),
          std::make_shared<const Settings>(Settings{std::move(handler), read_timeout, write_timeout}))) {}

Server::~Server() { Close(); }

std::string Server::Addr() const { return impl_->Addr(); }

Result<void> Server::Listen() {
  std::optional<uint16_t> port = ParsePort(impl_->port);
  if (!port) return Error("listen tcp " + Addr() + ": unknown port");
  auto failed = OpenAcceptor(impl_->acceptor, tcp::endpoint(asio::ip::address_v6::any(), *port));
  bool no_ipv6 = failed && (std::string_view(failed->step) == "socket" ||
                            failed->ec == asio::error::address_family_not_supported ||
                            failed->ec.value() == EADDRNOTAVAIL);
  if (no_ipv6) failed = OpenAcceptor(impl_->acceptor, tcp::endpoint(asio::ip::address_v4::any(), *port));
  if (failed) {
    return Error("listen tcp " + Addr() + ": " + failed->step + ": " + LowerFirst(failed->ec.message()));
  }
  return {};
}

uint16_t Server::Port() const {
  error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start(std::function<void(Error)> done) {
  if (!impl_->acceptor.is_open()) {
    done(Error("http: server is not listening"));
    return;
  }
  // Whichever comes first, the loop's own verdict or its failure, is the one.
  auto once = std::make_shared<std::once_flag>();
  auto report = [once, done = std::move(done)](Error e) { std::call_once(*once, done, std::move(e)); };
  SpawnReporting(impl_->strand, AcceptLoop(impl_, report), report);
}

void Server::BeginDrain() { impl_->settings->connections->draining = true; }

void Server::Shutdown(Clock::duration timeout, std::function<void(DrainResult)> done) {
  auto impl = impl_;
  auto drain = [](std::shared_ptr<detail::ServerImpl> impl, Clock::duration timeout) -> asio::awaitable<DrainResult> {
    ConnectionSet& set = *impl->settings->connections;
    set.draining = true;
    {
      std::lock_guard lock(set.mu);
      set.counting = true;
      set.finished = 0;
    }
    impl->closed = true;
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& c : set.Snapshot()) c->CloseFromOutside(false);

    const Clock::time_point until = Clock::now() + std::max(timeout, Clock::duration::zero());
    asio::steady_timer tick(impl->strand);
    for (;;) {
      {
        std::lock_guard lock(set.mu);
        if (set.busy == 0 && set.lingering == 0) break;
      }
      Clock::time_point now = Clock::now();
      if (now >= until) break;
      tick.expires_after(std::min<Clock::duration>(kDrainPoll, until - now));
      co_await tick.async_wait(kUseTuple);
    }
    DrainResult r;
    {
      std::lock_guard lock(set.mu);
      r.cut_off = set.busy;
      r.finished = set.finished;
      set.counting = false;
    }
    if (r.cut_off > 0) {
      for (auto& c : set.Snapshot()) c->CloseFromOutside(true);
    }
    co_return r;
  };
  asio::co_spawn(impl->strand, drain(impl, timeout),
                 [done = std::move(done)](std::exception_ptr, DrainResult r) { done(r); });
}

Error Server::Serve() {
  std::promise<Error> result;
  std::future<Error> f = result.get_future();
  Start([&result](Error e) { result.set_value(std::move(e)); });
  return f.get();
}

void Server::Close() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->closed = true;
    error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace qp::api
