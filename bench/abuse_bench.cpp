// The service's /health latency while hostile clients press on it: thousands
// of idle connections, header blocks sent a byte a second, bodies over the
// limit, header blocks over 1 MiB, unknown methods, the largest barcodes,
// deeply nested JSON and small tables of inline codes asking for 6000 pixels
// a side, each kind alone and then all at once. The target is /health under
// 50 ms meanwhile. Before the phases, each code request is sent once alone:
// its answer, its time and how far it raised the server's peak memory.
//
//   abuse_bench [path/to/server]      (default: build/server, else the
//                                      server next to this program's folder)
//
// Starts the server on a free loopback port with one browser and the default
// deadline of 30 s, prints one table row per phase, stops the server and
// exits. Traffic goes to 127.0.0.1 only, and every phase ends by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kHealthCalls = 300;
constexpr auto kHealthGap = 10ms;
constexpr int kIdleConnections = 2000;
constexpr int kSlowClients = 20;
constexpr size_t kMaxContent = 1 << 20;
constexpr double kTargetMs = 50;

uint16_t g_port = 0;

// ---- sockets ----

int ConnectTo(uint16_t port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` (reading meanwhile, for servers that answer early) and
// reads until the server closes or `limit` passes. The bytes received.
std::string Exchange(const std::string& request, Steady::duration limit = 30s) {
  int fd = ConnectTo(g_port, false);
  if (fd < 0) return "";
  std::string in;
  size_t sent = 0;
  auto until = Steady::now() + limit;
  while (Steady::now() < until) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = request.size();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  ::close(fd);
  return in;
}

int StatusOf(const std::string& answer) {
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 && answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::string Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& fields = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" + fields;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

long StatusField(pid_t pid, const std::string& name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, (name + ":").c_str(), name.size() + 1) == 0) v = std::atol(line + name.size() + 1);
  }
  std::fclose(f);
  return v;
}

// ---- the abusers: each runs on its own thread until told to stop ----

struct Abuser {
  std::string name;
  std::function<void(const std::atomic<bool>& stop, std::atomic<long>& requests)> run;
};

// Sends the same hostile request again and again, one at a time.
Abuser Repeat(std::string name, std::vector<std::string> requests) {
  return {std::move(name), [requests = std::move(requests)](const std::atomic<bool>& stop, std::atomic<long>& n) {
            for (size_t i = 0; !stop; ++i) {
              Exchange(requests[i % requests.size()]);
              ++n;
            }
          }};
}

// Holds `count` connections open, each sending `text` one byte every
// `gap` (nothing at all when `text` is empty); a connection the server
// closes is opened anew.
Abuser Holders(std::string name, int count, std::string text, Steady::duration gap) {
  return {std::move(name), [count, text = std::move(text), gap](const std::atomic<bool>& stop, std::atomic<long>& n) {
            struct Held {
              int fd = -1;
              size_t sent = 0;
            };
            std::vector<Held> held(static_cast<size_t>(count));
            auto next_byte = Steady::now();
            while (!stop) {
              for (auto& h : held) {
                if (h.fd < 0) {
                  h.fd = ConnectTo(g_port, false);
                  h.sent = 0;
                  ++n;
                }
              }
              bool send_now = !text.empty() && Steady::now() >= next_byte;
              if (send_now) next_byte += gap;
              std::vector<pollfd> fds;
              for (auto& h : held) fds.push_back(pollfd{h.fd, POLLIN, 0});
              ::poll(fds.data(), fds.size(), 50);
              for (size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                bool closed = false;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                  char buf[4096];
                  ssize_t r = ::recv(h.fd, buf, sizeof buf, 0);
                  closed = r == 0 || (r < 0 && errno != EAGAIN);
                }
                if (!closed && send_now) {
                  if (h.sent >= text.size()) h.sent = text.size() - 1;  // keep the block open
                  closed = ::send(h.fd, text.data() + h.sent, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
                  ++h.sent;
                }
                if (closed) {
                  ::close(h.fd);
                  h.fd = -1;
                }
              }
            }
            for (auto& h : held) {
              if (h.fd >= 0) ::close(h.fd);
            }
          }};
}

// Runs `copies` of `abuser` side by side.
Abuser Parallel(std::string name, int copies, Abuser abuser) {
  return {std::move(name), [copies, run = std::move(abuser.run)](const std::atomic<bool>& stop, std::atomic<long>& n) {
            std::vector<std::thread> threads;
            for (int i = 0; i < copies; ++i) threads.emplace_back([&] { run(stop, n); });
            for (auto& t : threads) t.join();
          }};
}

// 600 rows of one QR code column 6000 pixels wide, all "A": about 7 KB.
std::string CodeTable(const std::string& css) {
  std::string body = R"({"columns":[{"key":"c","label":"Code","format":"qrcode","width":"6000px"}],"rows":[)";
  for (int i = 0; i < 600; ++i) body += std::string(i ? "," : "") + R"({"c":"A"})";
  return body + "]" + (css.empty() ? "" : R"(,"css":")" + css + "\"") + "}";
}

// 60 inline QR codes 6000 pixels wide in an HTML document: about 2 KB.
std::string CodeDocument() {
  std::string body = R"({"html":")";
  for (int i = 0; i < 60; ++i) body += R"(<qr-code width=\"6000px\">A</qr-code>)";
  return body + R"("})";
}

std::vector<Abuser> AllAbusers() {
  const std::string deep(100000, '[');
  std::string many_fields = "GET /health HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 0; many_fields.size() < (1 << 20) + 4096; ++i) {
    many_fields += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'f') + "\r\n";
  }
  return {
      Holders(std::to_string(kIdleConnections) + " idle connections", kIdleConnections, "", 0s),
      Holders(std::to_string(kSlowClients) + " header blocks at 1 byte/s", kSlowClients,
              "GET /health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + std::string(100, 'a'), 1s),
      Repeat("bodies 1 byte over the limit",
             {Request("POST", "/api/v1/pdf/table/html", std::string(kMaxContent + 1, ' ')),
              Request("POST", "/api/v1/pdf/generate", std::string(kMaxContent + 1, ' '))}),
      Repeat("header blocks over 1 MiB",
             {many_fields + "\r\n", "GET /health HTTP/1.1\r\nX-Huge: " + std::string((1 << 20) + 10, 'h') + "\r\n\r\n"}),
      Repeat("unknown methods", {Request("BREW", "/health"), Request("PROPFIND", "/api/v1/pdf/generate"),
                                 Request("M-SEARCH", "/api/v1/pdf/barcode")}),
      Repeat("absurd barcodes", {Request("GET", "/api/v1/pdf/barcode?data=1&width=100000000&height=100000000&format=png"),
                                 Request("GET", "/api/v1/pdf/barcode?type=qr&format=png&data=" + std::string(5000, 'q')),
                                 Request("GET", "/api/v1/pdf/barcode?data=1&width=-5&height=abc&format=png")}),
      Repeat("largest barcode (10000x4000 PNG)",
             {Request("GET", "/api/v1/pdf/barcode?data=1&width=10000&height=4000&format=png")}),
      Repeat("deeply nested JSON", {Request("POST", "/api/v1/pdf/generate", deep),
                                    Request("POST", "/api/v1/pdf/table/data", deep),
                                    Request("POST", "/api/v1/pdf/table/csv", deep)}),
      Repeat("600 codes of 6000 px, bad CSS",
             {Request("POST", "/api/v1/pdf/table/data", CodeTable("</style>"))}),
      Parallel("3 x 600 codes of 6000 px", 3, Repeat("", {Request("POST", "/api/v1/pdf/table/data", CodeTable(""))})),
  };
}

// ---- /health, measured ----

struct Row {
  std::string phase;
  int ok = 0;
  std::vector<double> ms;
  long abuse_requests = 0;
  long peak_threads = 0;
  long peak_rss_kb = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Row Measure(const std::string& phase, const std::vector<const Abuser*>& abusers, pid_t server) {
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::vector<std::thread> threads;
  for (const Abuser* a : abusers) threads.emplace_back([a, &stop, &requests] { a->run(stop, requests); });
  // Let the abuse get going (the idle connections all open) first.
  std::this_thread::sleep_for(abusers.empty() ? 0s : 1s);
  Row row;
  row.phase = phase;
  for (int i = 0; i < kHealthCalls; ++i) {
    auto start = Steady::now();
    std::string a = Exchange(Request("GET", "/health"), 10s);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (StatusOf(a) == 200 && a.find("{\"status\":\"healthy\"") != std::string::npos) ++row.ok;
    row.ms.push_back(ms);
    row.peak_threads = std::max(row.peak_threads, StatusField(server, "Threads"));
    row.peak_rss_kb = std::max(row.peak_rss_kb, StatusField(server, "VmRSS"));
    std::this_thread::sleep_for(kHealthGap);
  }
  stop = true;
  for (auto& t : threads) t.join();
  row.abuse_requests = requests;
  return row;
}

// One request alone: its answer, how long it took and by how much it raised
// the server's peak resident memory.
struct Single {
  std::string name;
  int status = 0;
  double seconds = 0;
  long hwm_growth_kb = 0;
};

Single SendAlone(const std::string& name, const std::string& request, pid_t server) {
  Single s;
  s.name = name;
  const long hwm = StatusField(server, "VmHWM");
  auto start = Steady::now();
  s.status = StatusOf(Exchange(request, 300s));
  s.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  s.hwm_growth_kb = StatusField(server, "VmHWM") - hwm;
  return s;
}

std::string DefaultServerPath() {
  if (fs::exists("build/server")) return "build/server";
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "server").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = argc > 1 ? argv[1] : DefaultServerPath();
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
  ::signal(SIGPIPE, SIG_IGN);

  char dir_pattern[] = "/tmp/qp-abuse-bench-XXXXXX";
  if (::mkdtemp(dir_pattern) == nullptr) return 1;
  const std::string dir = dir_pattern;
  int rc = 0;
  {
    qp::testing::ServerProcess server;
    const std::map<std::string, std::string> env = {{"BROWSER_POOL_SIZE", "1"},
                                                     {"PDF_TIMEOUT", "30"},
                                                     {"MAX_CONTENT_SIZE", std::to_string(kMaxContent)},
                                                     {"TMPDIR", dir}};
    if (!server.Start(dir, env, fs::absolute(exe).string())) {
      std::fprintf(stderr, "server %s did not start; see %s/server.log\n", exe.c_str(), dir.c_str());
      return 1;
    }
    g_port = server.port();
    std::vector<Single> singles;
    singles.push_back(SendAlone("600 codes of 6000 px, bad CSS",
                                Request("POST", "/api/v1/pdf/table/data", CodeTable("</style>")), server.pid()));
    singles.push_back(
        SendAlone("600 codes of 6000 px", Request("POST", "/api/v1/pdf/table/data", CodeTable("")), server.pid()));
    singles.push_back(SendAlone("60 codes of 6000 px in HTML", Request("POST", "/api/v1/pdf/generate", CodeDocument()),
                                server.pid()));
    std::vector<Abuser> abusers = AllAbusers();
    std::vector<Row> rows;
    rows.push_back(Measure("no abuse", {}, server.pid()));
    for (const Abuser& a : abusers) rows.push_back(Measure(a.name, {&a}, server.pid()));
    std::vector<const Abuser*> all, all_but_largest;
    for (const Abuser& a : abusers) {
      all.push_back(&a);
      if (a.name.rfind("largest", 0) != 0) all_but_largest.push_back(&a);
    }
    // Drawing the largest picture keeps one of the server's threads busy for
    // a second or more: its share of the latency shows apart.
    rows.push_back(Measure("all but the largest barcode", all_but_largest, server.pid()));
    rows.push_back(Measure("all at once", all, server.pid()));

    std::printf("inline codes, one request alone\n\n%-34s %7s %9s %14s\n", "request", "status", "seconds",
                "peak +MiB");
    for (const Single& r : singles) {
      std::printf("%-34s %7d %9.2f %14.1f\n", r.name.c_str(), r.status, r.seconds,
                  static_cast<double>(r.hwm_growth_kb) / 1024);
    }
    std::printf("\n");
    std::printf("/health latency over %d calls per phase (one browser, %u cores); target under %.0f ms\n\n",
                kHealthCalls, std::thread::hardware_concurrency(), kTargetMs);
    std::printf("%-34s %7s %8s %8s %8s %9s %8s %9s\n", "abuse", "ok", "p50 ms", "p99 ms", "max ms", "abuse req",
                "threads", "rss MiB");
    for (const Row& r : rows) {
      std::printf("%-34s %3d/%-3d %8.2f %8.2f %8.2f %9ld %8ld %9.1f\n", r.phase.c_str(), r.ok, kHealthCalls,
                  Percentile(r.ms, 0.5), Percentile(r.ms, 0.99), Percentile(r.ms, 1.0), r.abuse_requests,
                  r.peak_threads, static_cast<double>(r.peak_rss_kb) / 1024);
      if (r.ok != kHealthCalls) rc = 2;
    }
    server.Stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
