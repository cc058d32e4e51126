// The HTTP server with the service's router and stub endpoints, spoken to
// over real sockets by a raw client, so that malformed and partial input can
// be sent as it is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "base/log.hpp"

namespace qp::api {
namespace {

using namespace std::chrono_literals;

// ---- a raw client ----

class Client {
 public:
  // Connects to the server on the loopback address and throws std::runtime_error when the
  // connection is refused; the drain test relies on that throw to show the listener is gone.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { Close(); }

  // A single send may write only part of the data, so it loops until everything is written.
  // MSG_NOSIGNAL makes a write to a connection the server already closed fail with an error
  // instead of raising SIGPIPE in the test process. A zero or negative result throws.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Calling this twice is harmless: resetting fd_ to -1 keeps the destructor from closing a
  // descriptor that has already been closed.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one answer: the header block and a body of "Content-Length" bytes
  // (none for HEAD). Empty when the server closed before a whole answer.
  std::string ReadResponse(bool head = false, std::chrono::milliseconds wait = 5s) {
    // buf_ may already hold the start of a later answer left from an earlier call (pipelining), so
    // the header end is searched for in buf_ before anything more is read.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(wait)) return "";
    }
    std::string header = buf_.substr(0, end + 4);
    size_t length = 0;
    std::smatch m;
    // The leading "\r\n" keeps the match inside the header lines, and the match is case-sensitive.
    // With no such header the length stays 0, as for "100 Continue", so only the header block is
    // returned.
    if (std::regex_search(header, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) {
      length = std::stoul(m[1]);
    }
    // A HEAD answer announces a length but sends no body, so waiting for those bytes would only
    // end at the time-out and return "".
    if (head) length = 0;
    while (buf_.size() < end + 4 + length) {
      if (!Fill(wait)) return "";
    }
    // Only this answer is removed from buf_. For example, with a 40-byte header block and
    // Content-Length 5, 45 bytes are taken and any bytes of the next answer stay for the next
    // call.
    std::string whole = buf_.substr(0, end + 4 + length);
    buf_.erase(0, whole.size());
    return whole;
  }

  // True when the server closes the connection within `wait` (bytes that
  // arrive meanwhile are dropped).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    // Incoming data is read and thrown away until recv returns 0 (an orderly close) or an error
    // such as a reset, either of which counts as closed. A poll that times out or fails gives
    // false.
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      // duration_cast truncates, so a last fraction of a millisecond becomes 0. The +1 below keeps
      // poll from returning at once in that case.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  // Waits up to `wait` for readable data and appends at most 64 KiB. It returns false on a
  // time-out, a poll error, a close or a recv error. The wait applies to each call, so reading a
  // whole answer can take longer than `wait`.
  bool Fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // A value of -1 means there is no open connection.
  int fd_ = -1;
  std::string buf_;
};

// The date changes; everything else of an answer is compared to the byte.
std::string WithoutDate(const std::string& response) {
  // The pattern also removes the "\r\n" in front of the Date line, so the header before it joins
  // directly to the "\r\n" of the header after it.
  return std::regex_replace(response, std::regex("\r\nDate: [^\r]*"), "");
}

// For an empty answer (the server closed early) this returns "", because substr with npos takes
// the whole string.
std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// Returns "" when there is no blank line ending the headers, as for the empty string ReadResponse
// returns on an early close.
std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// `extra` is inserted just before the blank line, so it must end in its own "\r\n". Content-Length
// counts the bytes of `body`; for "0123456789" it is 10.
std::string Post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// ---- the server under test ----

struct Observed {
  // Guards log_lines, which the two io threads fill through the log sink while the test thread
  // reads it.
  std::mutex mu;
  std::vector<std::string> log_lines;
  // A std::promise can be set only once, so each test lets the waiting endpoint run a single time.
  std::promise<std::string> cancelled;  // the context error seen by the waiting endpoint
  // Atomic because an io thread sets it while the test thread polls it.
  std::atomic<bool> waiting{false};
};

// Suspends the coroutine on a timer tied to its own executor, so the io thread can serve other
// connections meanwhile.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The sink is installed before the server is built so no log line is missed. Port "0" lets the
  // system choose a free port, and Listen must succeed before Start. Two threads run io_, so
  // handlers can run at the same time, which is why Observed has a mutex.
  void Start(RouterConfig config = {}, Clock::duration read_timeout = 30s,
             Clock::duration write_timeout = 40s) {
    log::SetColor(false);
    // The lambda holds its own copy of the shared_ptr, so the Observed it writes to stays alive
    // for as long as the sink does.
    log::SetSink([o = observed_](std::string_view line) {
      std::lock_guard lock(o->mu);
      o->log_lines.emplace_back(line);
    });
    server_ = std::make_unique<Server>(io_, "0", read_timeout, write_timeout,
                                       NewRouter(Stubs(), config));
    auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().text();
    server_->Start([](Error) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The io threads are stopped and joined before the server is destroyed, so no handler is still
  // running on a freed server. The sink is removed last.
  void TearDown() override {
    if (server_) server_->Close();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
    log::SetSink(nullptr);
  }

  uint16_t Port() const { return server_->Port(); }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(observed_->mu);
    return observed_->log_lines;
  }

  // Each stub lets a test reach one behaviour of the server through a real route.
  Endpoints Stubs() {
    Endpoints e;
    e.HealthCheck = [](Request&, Response& res) -> asio::awaitable<void> {
      res.Header().Set("Content-Type", "application/json");
      res.SetStatus(200);
      res.SetBody(std::string("{\"status\":\"healthy\"}\n"));
      co_return;
    };
    // Echoes the body, or reports why it could not be read.
    e.GeneratePDF = [](Request& req, Response& res) -> asio::awaitable<void> {
      // When the body cannot be read, the error text goes into the body of the 400 answer so tests
      // can compare it, for example "http: request body too large" or "i/o timeout".
      auto body = co_await req.ReadBody();
      if (!body) {
        res.SetStatus(400);
        res.SetBody("Invalid request body: " + body.error().text());
        co_return;
      }
      res.Header().Set("Content-Type", "application/pdf");
      res.SetStatus(200);
      res.SetBody(std::string(*body));
    };
    e.HandleTableHTML = [](Request&, Response&) -> asio::awaitable<void> {
      // Throws to check that an escaping exception becomes a 500 answer. The co_return after it is
      // what makes the lambda a coroutine.
      throw std::runtime_error("endpoint bug");
      co_return;
    };
    // Reads the body, then waits for the request's context to end.
    e.HandleTableData = [o = observed_](Request& req, Response& res) -> asio::awaitable<void> {
      (void)co_await req.ReadBody();
      // Set only after the body is read, so a test that sees it knows the request was fully
      // received. The loop that follows checks the context every 5 ms, up to 2000 times, which is
      // about 10 s.
      o->waiting = true;
      for (int i = 0; i < 2000 && !req.Ctx().Done(); ++i) co_await Sleep(5ms);
      auto err = req.Ctx().Err();
      o->cancelled.set_value(err ? err->text() : "not cancelled");
      res.SetStatus(500);
    };
    e.HandleCSVData = [](Request&, Response& res) -> asio::awaitable<void> {
      // A 300 ms pause that the write time-out, pipelining and drain tests all depend on.
      co_await Sleep(300ms);
      res.SetBody(std::string("slow"));
    };
    e.GenerateBarcode = [](Request& req, Response& res) -> asio::awaitable<void> {
      res.SetStatus(200);
      res.SetBody(req.Query("data") + "|" + std::string(req.Path()) + "|" +
                  std::string(req.RemoteAddr().substr(0, 10)));
      co_return;
    };
    return e;
  }

  asio::io_context io_;
  std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

TEST_F(HttpServerTest, PreflightAnswerToTheByte) {
  Start();
  Client c(Port());
  c.Send(
      "OPTIONS /api/v1/pdf/generate HTTP/1.1\r\nHost: t\r\nOrigin: https://app.example\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
  // Each Vary value is its own header line, and the whole answer is compared in this exact order,
  // including Content-Length 0.
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Methods: POST\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Max-Age: 300\r\n"
            "Vary: Origin\r\n"
            "Vary: Access-Control-Request-Method\r\n"
            "Vary: Access-Control-Request-Headers\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpServerTest, RefusedPreflightKeepsOnlyVary) {
  RouterConfig config;
  config.AllowedOrigins = {"https://app.example"};
  Start(config);
  Client c(Port());
  c.Send(
      "OPTIONS /api/v1/pdf/generate HTTP/1.1\r\nHost: t\r\nOrigin: https://evil.example\r\n"
      "Access-Control-Request-Method: POST\r\n\r\n");
  // The origin is not in the list, so no Access-Control header is sent; only the Vary lines
  // remain.
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\n"
            "Vary: Origin\r\n"
            "Vary: Access-Control-Request-Method\r\n"
            "Vary: Access-Control-Request-Headers\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpServerTest, SimpleRequestFromAListedOriginToTheByte) {
  RouterConfig config;
  config.AllowedOrigins = {"https://App.example"};
  Start(config);
  Client c(Port());
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\nOrigin: https://APP.example\r\n\r\n");
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Origin: https://APP.example\r\n"
            "Access-Control-Expose-Headers: Link, Retry-After, X-Generation-Time-Ms\r\n"
            "Content-Type: application/json\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 21\r\n\r\n"
            "{\"status\":\"healthy\"}\n");
}

TEST_F(HttpServerTest, NotFoundAndMethodNotAllowed) {
  Start();
  Client c(Port());
  c.Send("GET /health/ HTTP/1.1\r\nHost: t\r\n\r\n");
  // The trailing slash does not match /health. The length 19 is "404 page not found" plus a
  // newline.
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Vary: Origin\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\n\r\n"
            "404 page not found\n");
  c.Send("GET /api/v1/pdf/generate HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Allow: POST\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 0\r\n\r\n");
  c.Send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n");
  // The route allows only GET, so HEAD is not served through it and gets 405 with "Allow: GET".
  EXPECT_EQ(WithoutDate(c.ReadResponse(true)),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Allow: GET\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 0\r\n\r\n");
  c.Send("BREW /health HTTP/1.1\r\nHost: t\r\n\r\n");
  // An unknown method on a known path gets 405 with no Allow header.
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 0\r\n\r\n");
  // A HEAD answer announces its length but carries no body.
  c.Send("HEAD /nowhere HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = c.ReadResponse(true);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 404 Not Found");
  EXPECT_NE(head.find("Content-Length: 19\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(head), "");
  // After six error answers the same connection still serves a request.
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadResponse()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, RequestIdInTheLogLine) {
  Start();
  Client c(Port());
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\nX-Request-Id: from-client-7\r\n\r\n");
  c.ReadResponse();
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  c.ReadResponse();
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  c.ReadResponse();
  auto lines = LogLines();
  // There is one log line for each request, and every one is checked below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" request_id=from-client-7 "), std::string::npos) << lines[0];
  std::smatch a, b;
  std::regex counter(" request_id=\\S+-([0-9]{6,}) ");
  ASSERT_TRUE(std::regex_search(lines[1], a, counter)) << lines[1];
  ASSERT_TRUE(std::regex_search(lines[2], b, counter)) << lines[2];
  // Request ids made by the server end in a counter of at least six digits, and two requests in a
  // row differ by exactly one.
  EXPECT_EQ(std::stoll(b[1]), std::stoll(a[1]) + 1);
  EXPECT_NE(lines[1].find("INF Request handled duration="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" method=GET path=/health "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" status=200\n"), std::string::npos) << lines[1];
}

TEST_F(HttpServerTest, BodyLimitIsReportedToTheEndpoint) {
  RouterConfig config;
  config.MaxContentSize = 16;
  Start(config);
  // Exactly 16 bytes fits the limit of 16; the 17th byte goes over it.
  const std::string at_limit(16, 'a');
  const std::string over = at_limit + "b";
  {
    Client c(Port());
    c.Send(Post("/api/v1/pdf/generate", at_limit));
    std::string r = c.ReadResponse();
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(r), at_limit);
  }
  {
    Client c(Port());
    c.Send(Post("/api/v1/pdf/generate", over));
    std::string r = c.ReadResponse();
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(BodyOf(r), "Invalid request body: http: request body too large");
    // The rest of the body was never read: the connection ends.
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    // Without a length the limit applies to the chunks as they come.
    Client c(Port());
    // The chunks hold 10 and 7 bytes, 17 in all, which is one over the limit.
    c.Send(
        "POST /api/v1/pdf/generate HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\naaaaaaaaaa\r\n7\r\nbbbbbbb\r\n0\r\n\r\n");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "Invalid request body: http: request body too large");
  }
  {
    // Outside the PDF routes no limit applies, and an unread small body is
    // skipped so the connection serves the next request.
    Client c(Port());
    // A 1000-byte body to a route with no body limit gets 405, and the request after it is still
    // parsed correctly.
    c.Send(Post("/health", std::string(1000, 'x')));
    EXPECT_EQ(StatusLine(c.ReadResponse()), "HTTP/1.1 405 Method Not Allowed");
    c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(StatusLine(c.ReadResponse()), "HTTP/1.1 200 OK");
  }
}

TEST_F(HttpServerTest, LargeBodyWithoutLimitAndContinue) {
  RouterConfig config;
  config.MaxContentSize = 0;
  Start(config);
  // Larger than the parser's own default limit, which must not apply.
  const std::string big(3 << 20, 'z');
  Client c(Port());
  c.Send(
      "POST /api/v1/pdf/generate HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(big.size()) + "\r\n\r\n");
  // The server must send "100 Continue" before any body byte is sent. That answer has no
  // Content-Length, so ReadResponse returns only its header block.
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send(big);
  std::string r = c.ReadResponse();
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(r).size(), big.size());
}

TEST_F(HttpServerTest, HeaderBlockOverOneMebibyteGets431) {
  Start();
  Client c(Port());
  std::string request = "GET /health HTTP/1.1\r\nHost: t\r\n";
  // Each filler line is a little over 1000 bytes, and lines are added until the block is 1000
  // bytes past kMaxHeaderBytes.
  for (int i = 0; request.size() < kMaxHeaderBytes + 1000; ++i) {
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  request += "\r\n";
  c.Send(request);
  std::string r = c.ReadResponse();
  // The length 35 is the text "431 Request Header Fields Too Large" with no newline after it.
  EXPECT_EQ(WithoutDate(r),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 35\r\n\r\n"
            "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.ClosedWithin(2s));

  // Just under the limit is fine.
  Client ok(Port());
  std::string fits = "GET /health HTTP/1.1\r\nHost: t\r\n";
  // The whole request ends up kMaxHeaderBytes - 189 bytes long: the prefix, plus 7 bytes for
  // "X-Big: ", plus the filler, plus 4 for "\r\n\r\n".
  fits += "X-Big: " + std::string(kMaxHeaderBytes - fits.size() - 200, 'f') + "\r\n\r\n";
  ok.Send(fits);
  EXPECT_EQ(StatusLine(ok.ReadResponse()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ReadTimeoutClosesStalledClients) {
  // The read time-out is 1 s. The three clients stall in different places: with nothing sent,
  // partway through the header, and with the last 5 body bytes missing.
  Start(RouterConfig{}, 1s);
  Client idle(Port());
  Client half_header(Port());
  half_header.Send("GET /health HTTP/1.1\r\nHost:");
  Client half_body(Port());
  std::string whole = Post("/api/v1/pdf/generate", "0123456789");
  half_body.Send(whole.substr(0, whole.size() - 5));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(half_header.ClosedWithin(3s));
  EXPECT_TRUE(idle.ClosedWithin(3s));
  // The endpoint gets the read error and may still answer.
  std::string r = half_body.ReadResponse(false, 3000ms);
  EXPECT_EQ(BodyOf(r), "Invalid request body: i/o timeout");
  EXPECT_TRUE(half_body.ClosedWithin(2s));
  // None of the closes may come before the 1 s time-out, with 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  // The time-out runs per request, not per connection.
  Client steady(Port());
  for (int i = 0; i < 3; ++i) {
    steady.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(StatusLine(steady.ReadResponse()), "HTTP/1.1 200 OK");
    // Three gaps of 600 ms add up to more than 1 s, but each gap is shorter, so the connection
    // must survive all of them.
    std::this_thread::sleep_for(600ms);
  }
}

TEST_F(HttpServerTest, WriteTimeoutCutsSlowAnswers) {
  // A 100 ms write time-out against the 300 ms CSV stub: the connection ends with no answer, and
  // ReadResponse returns "".
  Start(RouterConfig{}, 30s, 100ms);
  Client c(Port());
  c.Send(Post("/api/v1/pdf/table/csv", ""));
  EXPECT_EQ(c.ReadResponse(), "");
  Client fast(Port());
  fast.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusLine(fast.ReadResponse()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  Start();
  Client c(Port());
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadResponse()), "HTTP/1.1 200 OK");
  c.Send("GET /api/v1/pdf/barcode?data=second HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()).substr(0, 7), "second|");

  // Three requests in one write, one of them slow: answers come in order and
  // no byte of the later ones is lost while the first is being served.
  c.Send(Post("/api/v1/pdf/table/csv", "") + Post("/api/v1/pdf/generate", "second body") +
         "GET /api/v1/pdf/barcode?data=third HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "slow");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "second body");
  std::string last = c.ReadResponse();
  EXPECT_EQ(BodyOf(last).substr(0, 6), "third|");
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(HttpServerTest, EndpointFaultAnswers500AndServingGoesOn) {
  Start();
  Client c(Port());
  c.Send(Post("/api/v1/pdf/table/html", "{}"));
  // The exception produces a 500 with an empty body, and the connection stays open.
  EXPECT_EQ(WithoutDate(c.ReadResponse()),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 0\r\n\r\n");
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusLine(c.ReadResponse()), "HTTP/1.1 200 OK");
  Client other(Port());
  other.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(StatusLine(other.ReadResponse()), "HTTP/1.1 200 OK");
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 1u);
  // The first log line belongs to the failed request and records status 500.
  EXPECT_NE(lines[0].find(" status=500"), std::string::npos) << lines[0];
}

TEST_F(HttpServerTest, ClientLeavingCancelsTheContext) {
  Start();
  auto cancelled = observed_->cancelled.get_future();
  {
    Client c(Port());
    c.Send(Post("/api/v1/pdf/table/data", "{\"rows\":[]}"));
    // Waits up to 500 × 5 ms, which is 2.5 s, for the handler to start waiting. The client is then
    // destroyed, which closes its connection.
    for (int i = 0; i < 500 && !observed_->waiting; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(observed_->waiting);
  }
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  // Closing the connection cancels the request's context, and that is the error text the handler
  // reports.
  EXPECT_EQ(cancelled.get(), "context canceled");
}

TEST_F(HttpServerTest, QueriesAsClientsSendThem) {
  Start();
  Client c(Port());
  // In the query, "+" and "%20" both become a space, and the raw "|", "{}" and "^" are accepted.
  // So data is "a|b c d", and the body joins it to the path and the address with "|".
  c.Send("GET /api/v1/pdf/barcode?data=a|b%20c+d&x={}^ HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(r), "a|b c d|/api/v1/pdf/barcode|127.0.0.1:");
  // When "data" appears twice, the first value is used, and raw UTF-8 bytes pass through
  // unchanged.
  c.Send("GET /api/v1/pdf/barcode?data=\xc3\xa9t\xc3\xa9&data=x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()).substr(0, 6), "\xc3\xa9t\xc3\xa9|");
  // A broken escape in the path is a bad request.
  c.Send("GET /api/v1/pdf/barcode%zz HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string bad = c.ReadResponse();
  EXPECT_EQ(StatusLine(bad), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionEnds) {
  Start();
  // These are, in order: a header line with no colon, a space inside the path, HTTP version 9.1,
  // two different Content-Length values, and a length that is not a number.
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /he alth HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /health HTTP/9.1\r\nHost: t\r\n\r\n",
      "POST /api/v1/pdf/generate HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /api/v1/pdf/generate HTTP/1.1\r\nContent-Length: x\r\n\r\n",
  };
  for (const auto& request : cases) {
    Client c(Port());
    c.Send(request);
    std::string r = c.ReadResponse();
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 400 Bad Request") << request;
    EXPECT_EQ(BodyOf(r), "400 Bad Request") << request;
    EXPECT_TRUE(c.ClosedWithin(2s)) << request;
  }
}

TEST_F(HttpServerTest, Http10KeepsAliveOnlyWhenAsked) {
  Start();
  Client c(Port());
  // The answer's status line says HTTP/1.1 even to an HTTP/1.0 request. Keep-alive is used only
  // when the request asks for it.
  c.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << r;
  c.Send("GET /health HTTP/1.0\r\n\r\n");
  r = c.ReadResponse();
  EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(ServiceWriteTimeout, TenSecondsBeyondTheDeadlineOrNone) {
  // The write time-out is the PDF deadline plus 10 s. A deadline of zero or less gives a zero
  // duration.
  EXPECT_EQ(ServiceWriteTimeout(30), std::chrono::seconds(40));
  EXPECT_EQ(ServiceWriteTimeout(1), std::chrono::seconds(11));
  EXPECT_EQ(ServiceWriteTimeout(0), Clock::duration::zero());
  EXPECT_EQ(ServiceWriteTimeout(-5), Clock::duration::zero());
}

TEST_F(HttpServerTest, TakenPortFailsToListen) {
  Start();
  // Binding the port the running server already holds must fail, with this exact message.
  Server second(io_, std::to_string(Port()), 30s, 40s, NewRouter(Stubs(), RouterConfig{}));
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "listen tcp :" + std::to_string(Port()) + ": bind: address already in use");
}

TEST_F(HttpServerTest, CloseEndsServing) {
  Start();
  std::promise<Error> stopped;
  Server other(io_, "0", 30s, 40s, NewRouter(Stubs(), RouterConfig{}));
  ASSERT_TRUE(other.Listen());
  other.Start([&stopped](Error e) { stopped.set_value(std::move(e)); });
  other.Close();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Close makes Start's callback report ErrServerClosed.
  EXPECT_TRUE(Is(f.get(), ErrServerClosed()));
}

// A graceful end: an idle kept-alive connection is closed, a request
// already received is answered with "Connection: close", and the listener
// refuses new connections.
TEST_F(HttpServerTest, DrainFinishesReceivedRequestsAndClosesTheRest) {
  Start();
  Client idle(Port());
  idle.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(StatusLine(idle.ReadResponse()), "HTTP/1.1 200 OK");

  // While draining but still accepting: served, and told to go.
  server_->BeginDrain();
  Client late(Port());
  late.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string answer = late.ReadResponse();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(late.ClosedWithin(2s));

  Client busy(Port());
  busy.Send(Post("/api/v1/pdf/table/csv", "{}"));  // answers after 300 ms
  // The 100 ms wait lets the busy request be received before Shutdown begins, so it counts as
  // finished and not as cut off.
  std::this_thread::sleep_for(100ms);
  std::promise<DrainResult> drained;
  server_->Shutdown(10s, [&drained](DrainResult r) { drained.set_value(r); });

  EXPECT_TRUE(idle.ClosedWithin(2s));
  answer = busy.ReadResponse();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(answer), "slow");
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  auto f = drained.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  DrainResult r = f.get();
  // Only the busy request counts as finished; closing the idle connection counts as neither
  // finished nor cut off.
  EXPECT_EQ(r.finished, 1);
  EXPECT_EQ(r.cut_off, 0);
  // Once the drain is done nothing listens, so connecting fails and the Client constructor throws.
  EXPECT_THROW(Client{Port()}, std::runtime_error);
}

TEST_F(HttpServerTest, DrainCutsOffWhatOutlastsItsTimeout) {
  Start();
  Client stuck(Port());
  stuck.Send(Post("/api/v1/pdf/table/data", "{}"));  // waits until its context ends
  for (int i = 0; i < 500 && !observed_->waiting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(observed_->waiting);
  std::promise<DrainResult> drained;
  server_->BeginDrain();
  // The 200 ms limit is far shorter than the handler's wait of about 10 s, so the request is cut
  // off and its context is cancelled.
  server_->Shutdown(200ms, [&drained](DrainResult r) { drained.set_value(r); });
  auto f = drained.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  DrainResult r = f.get();
  EXPECT_EQ(r.finished, 0);
  EXPECT_EQ(r.cut_off, 1);
  // The handler learns that it was given up, and the client sees the end.
  auto cancelled = observed_->cancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), "context canceled");
  EXPECT_TRUE(stuck.ClosedWithin(2s));
}

// An accept loop ended by an exception reports it instead of leaving its
// server waiting for ever; one that ends normally reports nothing here.
TEST(AcceptLoop, AnEscapingExceptionIsReported) {
  asio::io_context io;
  std::vector<std::string> reported;
  // Two coroutines run: one throws and one returns normally. Only the one that throws reports,
  // with "http: accept loop failed: " in front of its message. io.run returns once both have
  // ended.
  SpawnReporting(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("descriptor table corrupted");
    co_return;
  }(), [&reported](Error e) { reported.push_back(e.text()); });
  SpawnReporting(io.get_executor(), []() -> asio::awaitable<void> { co_return; }(),
                 [&reported](Error e) { reported.push_back(e.text()); });
  io.run();
  EXPECT_EQ(reported, std::vector<std::string>{"http: accept loop failed: descriptor table corrupted"});
}

}  // namespace
}  // namespace qp::api
