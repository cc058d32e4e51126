// A tiny HTTP/1.1 server on a free loopback port for the tool tests. Each
// connection gets one answer chosen by the test's handler from the request
// path, optionally after a delay, and is then closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qp::testing {

struct Reply {
  Reply(int status = 200, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {},
        std::chrono::milliseconds delay = {})
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Announced body length when it should differ from the body sent.
  std::optional<size_t> content_length;
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;

  // Binding to the zeroed address with port 0 lets the kernel pick a free loopback port, and
  // getsockname reads it back into `addr` so `port_` holds the real number. A failure in socket,
  // bind, listen or getsockname throws before any thread starts.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Order matters. `stopping_` is set under the lock, so AcceptLoop sees it on its next check and
  // every Serve waiting out a delay wakes at once. The acceptor is joined before the workers, so
  // `workers_` can no longer grow while it is being joined.
  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // How many requests asked for `path`.
  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // The map's operator[] inserts a zero count for a path never requested, so the answer is 0
    // rather than an error.
    return counts_[path];
  }
  int TotalRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    // Serve records each request in `paths_` exactly once, so its length is the total count.
    return int(paths_.size());
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  // Only the acceptor thread touches `workers_` until the destructor joins that thread, which is
  // why pushing to it here takes no lock.
  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long shutdown waits, because the condition variable's
      // notify does not wake poll; the loop re-checks `stopping_` at least that often.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string request;
    char buf[4096];
    // Only the header block is read; a request body is never consumed. If the peer closes or
    // errors first, the partial request is parsed as it is.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    std::string path;
    size_t sp = request.find(' ');
    // For "GET /x HTTP/1.1", sp is 3 and the next space is at 6, so the path is substr(4, 2),
    // which is "/x". With no second space, npos makes substr take the rest of the request.
    if (sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is counted before the handler and the delay, so a request dropped at shutdown
      // still appears in Requests and Paths.
      ++counts_[path];
      paths_.push_back(path);
    }
    // The handler runs outside the lock and may run at the same time on several worker threads.
    Reply r = handler_(path);
    {
      std::unique_lock<std::mutex> lock(mu_);
      // With a zero delay, wait_for returns the predicate at once. It returns true only if the
      // destructor set `stopping_`, and then the connection is closed with no answer.
      if (wake_.wait_for(lock, r.delay, [this] { return stopping_; })) {
        ::close(c);
        return;
      }
    }
    // The reason phrase is always "Status". The announced length is `content_length` when set,
    // otherwise the real body size, so a larger value makes the client wait for bytes that never
    // come.
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\nContent-Length: " +
                      std::to_string(r.content_length.value_or(r.body.size())) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a send to a vanished client into an error return instead of a SIGPIPE
      // that would kill the test process.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(c, SHUT_WR);
    // Draining until the client closes keeps unread request bytes from turning close into a
    // connection reset, which could discard the reply before the client reads it.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, int> counts_;
  std::vector<std::string> paths_;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  // Port 0 makes bind take a free ephemeral port, and closing the socket leaves that port with no
  // listener, so connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qp::testing
