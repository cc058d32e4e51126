// The real server under overload and hostile clients: a flood of documents
// against one browser, stalled and idle connections, oversized bodies and
// header blocks, unknown methods, absurd barcodes and deeply nested JSON.
// Every client gets its documented answer, the process stays within bounded
// threads, memory and descriptors, and /health keeps answering throughout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/pdf_tools.hpp"
#include "support/process_tree.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qp::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// ---- the server process as the kernel sees it ----

// A number field of /proc/<pid>/status ("Threads", or "VmRSS" in kB); -1 when
// the process is gone.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Peak figures of a process, sampled while something runs.
struct Peaks {
  long threads = 0;
  long rss_kb = 0;
  long fds = 0;
  void Sample(pid_t pid) {
    threads = std::max(threads, StatusField(pid, "Threads"));
    rss_kb = std::max(rss_kb, StatusField(pid, "VmRSS"));
    fds = std::max(fds, OpenDescriptors(pid));
  }
};

// A common default for a service's soft descriptor limit. The server is
// started under it, so it has to make room for thousands of clients itself.
constexpr rlim_t kCommonSoftLimit = 1024;
// What this test process needs for its own clients.
constexpr rlim_t kClientDescriptors = 8192;

void RaiseOwnDescriptorLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < kClientDescriptors) {
    l.rlim_cur = std::min<rlim_t>(kClientDescriptors, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

// Runs `fn` with the soft descriptor limit lowered to `soft`: a process
// started meanwhile inherits it.
void WithSoftDescriptorLimit(rlim_t soft, const std::function<void()>& fn) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit lowered = old;
  lowered.rlim_cur = std::min(soft, old.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  fn();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// ---- raw connections, many at once, driven by one poll loop ----

struct Conn {
  int fd = -1;
  std::string out;  // still to send
  std::string in;   // received
  bool closed = false;          // the server ended the connection
  Steady::time_point closed_at;
  bool send_failed = false;

  Conn() = default;
  Conn(Conn&& o) noexcept { *this = std::move(o); }
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd, o.fd);
    out = std::move(o.out);
    in = std::move(o.in);
    closed = o.closed;
    closed_at = o.closed_at;
    send_failed = o.send_failed;
    return *this;
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

Conn Connect(uint16_t port, std::string request = "") {
  Conn c;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  }
  c.out = std::move(request);
  return c;
}

// Sends and receives on every open connection until `done` says so or
// `limit` passes; `tick` runs between rounds (at least every 50 ms). A
// connection stays open until the server closes it.
void Pump(std::vector<Conn*> conns, Steady::duration limit, const std::function<bool()>& done,
          const std::function<void()>& tick = [] {}) {
  const auto until = Steady::now() + limit;
  std::vector<pollfd> fds;
  std::vector<Conn*> open;
  while (Steady::now() < until && !done()) {
    fds.clear();
    open.clear();
    for (Conn* c : conns) {
      if (c->closed) continue;
      short events = POLLIN;
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back(pollfd{c->fd, events, 0});
      open.push_back(c);
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    if (fds.empty()) std::this_thread::sleep_for(50ms);
    for (size_t i = 0; i < fds.size(); ++i) {
      Conn& c = *open[i];
      if ((fds[i].revents & POLLOUT) && !c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          // The server stopped reading (it answered early): what it sent is
          // still to be read.
          c.out.clear();
          c.send_failed = true;
        }
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.closed = true;
          c.closed_at = Steady::now();
        }
      }
    }
    tick();
  }
}

struct Answer {
  int status = 0;
  std::string head;  // status line and header fields, without the Date field
  std::string body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    return std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)) ? m[1].str() : "";
  }
};

// The first whole answer in `bytes` (framed by "Content-Length"), if any.
std::optional<Answer> FirstAnswer(const std::string& bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  Answer a;
  a.head = std::regex_replace(bytes.substr(0, end + 4), std::regex("\r\nDate: [^\r]*"), "");
  a.status = std::stoi(bytes.substr(9, 3));
  size_t length = 0;
  std::smatch m;
  if (std::regex_search(a.head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) length = std::stoul(m[1]);
  if (bytes.size() < end + 4 + length) return std::nullopt;
  a.body = bytes.substr(end + 4, length);
  return a;
}

// One request on a connection of its own; the answer, or none when the
// server closed (or `limit` passed) before a whole answer came.
std::optional<Answer> Exchange(uint16_t port, std::string request, Steady::duration limit = 60s) {
  Conn c = Connect(port, std::move(request));
  Pump({&c}, limit, [&] { return c.closed || FirstAnswer(c.in).has_value(); });
  return FirstAnswer(c.in);
}

std::string Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra_fields = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_fields;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string ErrorBody(const std::string& reason, const std::string& message) {
  return R"({"error":")" + reason + R"(","message":")" + message + "\"}\n";
}

// Width and height of a PNG, from its header chunk.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

const std::regex kHealthyBody(
    R"re(\{"status":"healthy","browser_pool":\{"available":1,"closed":false,"size":1\},"uptime":"[0-9.]+(ns|µs|ms|s|m[0-9.]+s)"\}\n)re");

constexpr const char* kDeadlineBody =
    R"({"error":"Internal Server Error","message":"PDF generation failed: failed to get browser: context deadline exceeded"})"
    "\n";

// ---- the fixture: one server with one browser per test ----

class Abuse : public ::testing::Test {
 protected:
  void SetUp() override { RaiseOwnDescriptorLimit(); }

  void StartServer(std::map<std::string, std::string> env = {}) {
    env.emplace("BROWSER_POOL_SIZE", "1");
    env.emplace("PDF_TIMEOUT", "5");
    env.emplace("MAX_CONTENT_SIZE", std::to_string(kMaxContent));
    // The browsers' profile folders go to a folder of this test only.
    fs::create_directories(ProfileTmp());
    env["TMPDIR"] = ProfileTmp();
    bool started = false;
    WithSoftDescriptorLimit(kCommonSoftLimit, [&] { started = server_.Start(dir_ / "server", env); });
    ASSERT_TRUE(started) << server_.Log();
    idle_threads_ = StatusField(server_.pid(), "Threads");
  }

  // Whatever a test did, the service still answers its health check, never
  // failed to accept a connection, and leaves no browser behind.
  void TearDown() override {
    if (server_.pid() <= 0) return;
    ExpectHealthy();
    EXPECT_EQ(server_.Log().find("Accept failed"), std::string::npos) << Tail(server_.Log());
    server_.Stop();
    ExpectNoBrowserLeft();
  }

  // The health answer, exact; the browser may still be finishing a document
  // a test gave up on, so the answer is awaited for a while.
  void ExpectHealthy() {
    HttpAnswer a;
    for (auto until = Steady::now() + 30s; Steady::now() < until;) {
      a = server_.Call("GET", "/health", "", 10);
      if (a.status == 200 && std::regex_match(a.body, kHealthyBody)) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(std::regex_match(a.body, kHealthyBody)) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
  }

  // Browsers end with the server. Their profile folders are only removed by a
  // closing pool or by the sweep at the next start (the server has no signal
  // handling), so one per pool browser may stay, but none per document.
  void ExpectNoBrowserLeft() {
    std::vector<pid_t> left;
    for (auto until = Steady::now() + 20s; Steady::now() < until;) {
      left = ProcessesUsing(ProfileTmp());
      if (left.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived the server, first " << left[0];
    std::error_code ec;
    long folders = std::distance(fs::directory_iterator(fs::path(ProfileTmp()) / "quireprint-browsers", ec),
                                 fs::directory_iterator());
    EXPECT_LE(folders, 1);
  }

  static std::vector<pid_t> ProcessesUsing(const std::string& path) {
    std::vector<pid_t> found;
    for (pid_t pid : AllPids()) {
      if (pid != ::getpid() && Cmdline(pid).find(path) != std::string::npos) found.push_back(pid);
    }
    return found;
  }

  static std::string Tail(const std::string& log) { return log.size() > 4000 ? log.substr(log.size() - 4000) : log; }

  std::string ProfileTmp() const { return dir_ / "tmp"; }
  uint16_t Port() const { return server_.port(); }
  pid_t Pid() const { return server_.pid(); }

  static constexpr size_t kMaxContent = 1 << 20;
  TempDir dir_;
  ServerProcess server_;
  long idle_threads_ = 0;
};

// A thousand documents at once against one browser and a deadline of a few
// seconds: each gets a PDF or the deadline answer, waiting costs no thread,
// and the server keeps its descriptors and memory in hand.
TEST_F(Abuse, ThousandConcurrentDocumentsAllAnswered) {
  constexpr int kClients = 1000;
  StartServer({{"PDF_TIMEOUT", "3"}});
  const long idle_rss = StatusField(Pid(), "VmRSS");
  const std::string request =
      Request("POST", "/api/v1/pdf/generate", R"({"html":"<p>flood</p>"})", "Connection: close\r\n");

  std::vector<Conn> conns;
  conns.reserve(kClients);
  for (int i = 0; i < kClients; ++i) conns.push_back(Connect(Port(), request));
  std::vector<Conn*> all;
  for (auto& c : conns) all.push_back(&c);
  Peaks peaks;
  auto last_sample = Steady::time_point{};
  Pump(
      all, 120s, [&] { return std::all_of(conns.begin(), conns.end(), [](const Conn& c) { return c.closed; }); },
      [&] {
        if (Steady::now() - last_sample < 20ms) return;
        last_sample = Steady::now();
        peaks.Sample(Pid());
      });
  peaks.Sample(Pid());

  // The deadline strikes most requests while they wait for the browser; the
  // few that hold it then are cut in one of the steps bound to the deadline.
  const std::set<std::string> cut_while_printing_bodies = {
      ErrorBody("Internal Server Error", "PDF generation failed: failed to create page: context deadline exceeded"),
      ErrorBody("Internal Server Error", "PDF generation failed: failed to set content: context deadline exceeded"),
      ErrorBody("Internal Server Error", "PDF generation failed: wait load failed: context deadline exceeded"),
      ErrorBody("Internal Server Error", "PDF generation failed: pdf generation failed: context deadline exceeded"),
      ErrorBody("Internal Server Error", "PDF generation failed: failed to read pdf stream: context deadline exceeded"),
  };
  int pdfs = 0, waited_out = 0, cut_while_printing = 0;
  std::map<std::string, int> other;
  for (const auto& c : conns) {
    std::optional<Answer> a = FirstAnswer(c.in);
    if (!a) {
      ++other[c.closed ? "closed without an answer" : "no answer in time"];
    } else if (a->status == 200 && a->Header("Content-Type") == "application/pdf" && a->body.rfind("%PDF-", 0) == 0) {
      ++pdfs;
    } else if (a->status == 500 && a->Header("Content-Type") == "application/json" && a->body == kDeadlineBody) {
      ++waited_out;
    } else if (a->status == 500 && cut_while_printing_bodies.count(a->body)) {
      ++cut_while_printing;
    } else {
      ++other[std::to_string(a->status) + " " + a->body.substr(0, 200)];
    }
  }
  std::ostringstream unexpected;
  for (const auto& [what, n] : other) unexpected << n << " x " << what << "\n";
  EXPECT_TRUE(other.empty()) << unexpected.str() << Tail(server_.Log());
  EXPECT_EQ(pdfs + waited_out + cut_while_printing, kClients);
  EXPECT_GE(waited_out, 1);

  // No thread per waiting request: the same few threads as when idle.
  EXPECT_LE(peaks.threads, idle_threads_ + 2) << "idle " << idle_threads_;
  // A waiting request is a coroutine frame and its buffers, not a document:
  // a thousand of them stay far below a built document each (a quarter of a
  // megabyte, the icon sheet).
  EXPECT_LT(peaks.rss_kb - idle_rss, 100 * 1024) << "idle " << idle_rss << " kB, peak " << peaks.rss_kb << " kB";
  RecordProperty("pdfs", pdfs);
  RecordProperty("deadline_answers", waited_out);
  RecordProperty("peak_threads", static_cast<int>(peaks.threads));
  RecordProperty("peak_rss_kb", static_cast<int>(peaks.rss_kb));
}

// Clients that never finish their request, and thousands that send nothing:
// the read time-out (30 s for the whole request) closes all of them, and
// /health answers all along.
TEST_F(Abuse, StalledAndIdleClientsEndAtTheReadTimeout) {
  constexpr int kIdle = 2000;
  // The write time-out (PDF_TIMEOUT + 10 s) runs from the end of the header
  // block: only beyond the read time-out can a stalled body still be answered.
  StartServer({{"PDF_TIMEOUT", "30"}});
  std::vector<Conn> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) idle.push_back(Connect(Port()));
  // One byte a second of a header block that would never end.
  Conn slow_header = Connect(Port());
  const std::string slow_text = "GET /health HTTP/1.1\r\nHost: test\r\nX-Slow: " + std::string(200, 'a');
  size_t slow_sent = 0;
  Conn half_header = Connect(Port(), "GET /health HTTP/1.1\r\nHost:");
  const std::string body = R"({"html":"<p>never finished</p>"})";
  auto half = [&](const std::string& path) {
    std::string whole = Request("POST", path, body);
    return whole.substr(0, whole.size() - body.size() / 2);
  };
  Conn half_body = Connect(Port(), half("/api/v1/pdf/generate"));
  Conn half_table = Connect(Port(), half("/api/v1/pdf/table/html"));
  const auto start = Steady::now();

  std::vector<Conn*> all;
  for (auto& c : idle) all.push_back(&c);
  for (Conn* c : {&slow_header, &half_header, &half_body, &half_table}) all.push_back(c);
  auto next_byte = start;
  auto next_health = start;
  int health_calls = 0;
  std::vector<std::string> health_failures;
  Peaks peaks;
  Pump(
      all, 120s, [&] { return std::all_of(all.begin(), all.end(), [](const Conn* c) { return c->closed; }); },
      [&] {
        auto now = Steady::now();
        if (now >= next_byte && !slow_header.closed && slow_sent < slow_text.size()) {
          slow_header.out += slow_text[slow_sent++];
          next_byte += 1s;
        }
        if (now >= next_health) {
          HttpAnswer a = server_.Call("GET", "/health", "", 20);
          ++health_calls;
          if (a.status != 200 || !std::regex_match(a.body, kHealthyBody)) {
            health_failures.push_back(std::to_string(a.status) + " " + a.body);
          }
          peaks.Sample(Pid());
          next_health = Steady::now() + 500ms;
        }
      });

  EXPECT_GE(health_calls, 20);
  EXPECT_TRUE(health_failures.empty()) << health_failures.size() << " failed, first: " << health_failures[0];
  EXPECT_GT(peaks.fds, static_cast<long>(kIdle)) << "the idle clients were not all accepted";
  EXPECT_LE(peaks.threads, idle_threads_ + 2);

  int idle_open = 0, idle_answered = 0;
  for (const auto& c : idle) {
    idle_open += !c.closed;
    idle_answered += !c.in.empty();
  }
  EXPECT_EQ(idle_open, 0);
  EXPECT_EQ(idle_answered, 0) << "a connection that sent nothing gets nothing back";

  // Closed while it was still sending, at the time-out and not before.
  ASSERT_TRUE(slow_header.closed);
  EXPECT_EQ(slow_header.in, "");
  EXPECT_LT(slow_sent, slow_text.size());
  EXPECT_GE(slow_header.closed_at - start, 20s);
  ASSERT_TRUE(half_header.closed);
  EXPECT_EQ(half_header.in, "");

  // A body cut short reaches the endpoint as an unreadable body.
  std::optional<Answer> a = FirstAnswer(half_body.in);
  ASSERT_TRUE(a) << half_body.in;
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, ErrorBody("Bad Request", "Invalid request body"));
  EXPECT_EQ(a->Header("Connection"), "close");
  a = FirstAnswer(half_table.in);
  ASSERT_TRUE(a) << half_table.in;
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body.rfind(R"({"error":"Bad Request","message":"Invalid request body: )", 0), 0u) << a->body;
}

// Bodies at the limit are read whole and decoded; one byte more is refused as
// an unreadable body, whether announced, sent in chunks or only announced.
TEST_F(Abuse, BodiesAtAndOverTheLimit) {
  StartServer();
  auto padded = [](const std::string& json, size_t size) { return json + std::string(size - json.size(), ' '); };
  const std::string too_large = "Invalid request body: http: request body too large";
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  } cases[] = {
      {"/api/v1/pdf/generate", padded("{}", kMaxContent), "HTML content is required"},
      {"/api/v1/pdf/table/data", padded("{}", kMaxContent), "Columns are required"},
      {"/api/v1/pdf/table/csv", padded("{}", kMaxContent), "CSV content is required"},
      {"/api/v1/pdf/generate", padded("{}", kMaxContent + 1), "Invalid request body"},
      {"/api/v1/pdf/table/html", padded("{}", kMaxContent + 1), too_large},
      {"/api/v1/pdf/table/data", padded("{}", kMaxContent + 1), too_large},
      {"/api/v1/pdf/table/csv", padded(R"({"csv":"a,b\n1,2"})", kMaxContent + 1), too_large},
  };
  for (const auto& c : cases) {
    std::optional<Answer> a = Exchange(Port(), Request("POST", c.path, c.body));
    ASSERT_TRUE(a) << c.path << " " << c.body.size();
    EXPECT_EQ(a->status, 400) << c.path << " " << c.body.size();
    EXPECT_EQ(a->body, ErrorBody("Bad Request", c.message)) << c.path << " " << c.body.size();
  }

  // Chunks add up past the limit.
  std::string chunked = "POST /api/v1/pdf/table/html HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t sent = 0; sent <= kMaxContent; sent += 65536) chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  std::optional<Answer> a = Exchange(Port(), chunked);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, ErrorBody("Bad Request", too_large));

  // A length over the limit is refused before any of the body arrives.
  a = Exchange(Port(), "POST /api/v1/pdf/table/data HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                           std::to_string(kMaxContent + 1) + "\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, ErrorBody("Bad Request", too_large));
  EXPECT_EQ(a->Header("Connection"), "close");
}

// Header blocks past 1 MiB, in any shape, end with the plain 431 answer.
TEST_F(Abuse, HeaderBlocksOverOneMebibyte) {
  StartServer();
  constexpr size_t kOver = (1 << 20) + 4096;
  std::string many_fields = "GET /health HTTP/1.1\r\nHost: test\r\n";
  for (int i = 0; many_fields.size() < kOver; ++i) {
    many_fields += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'f') + "\r\n";
  }
  const std::string requests[] = {
      many_fields + "\r\n",
      "GET /health HTTP/1.1\r\nHost: test\r\nX-Huge: " + std::string(kOver, 'h') + "\r\n\r\n",
      "GET /api/v1/pdf/barcode?data=" + std::string(kOver, '1') + " HTTP/1.1\r\nHost: test\r\n\r\n",
      "POST /api/v1/pdf/generate HTTP/1.1\r\nHost: test\r\nCookie: " + std::string(kOver, 'c') +
          "\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const auto& r : requests) {
    std::optional<Answer> a = Exchange(Port(), r);
    ASSERT_TRUE(a) << r.substr(0, 40);
    EXPECT_EQ(a->head + a->body,
              "HTTP/1.1 431 Request Header Fields Too Large\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n"
              "Content-Length: 35\r\n\r\n"
              "431 Request Header Fields Too Large")
        << r.substr(0, 40);
  }
}

// Methods outside the standard set answer 405 without "Allow", on every
// path; a standard method a path does not take names the one it does.
TEST_F(Abuse, UnknownMethods) {
  StartServer();
  const std::string no_allow = "HTTP/1.1 405 Method Not Allowed\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string want;
  } cases[] = {
      {"BREW", "/health", "", no_allow},
      {"PROPFIND", "/health", "", no_allow},
      {"PROPFIND", "/api/v1/pdf/generate", R"({"html":"x"})", no_allow},
      {"MKCOL", "/api/v1/pdf/barcode", "", no_allow},
      {"get", "/health", "", no_allow},
      {"M-SEARCH", "/api/v1/pdf/table/csv", "", no_allow},
      {"BREW", "/nowhere", "", no_allow},
      {"DELETE", "/health", "", "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The connection is kept and serves the next request.
    Conn conn = Connect(Port(), Request(c.method, c.path, c.body) + Request("GET", "/health"));
    Pump({&conn}, 30s, [&] {
      auto first = FirstAnswer(conn.in);
      return conn.closed || (first && FirstAnswer(conn.in.substr(conn.in.find("\r\n\r\n") + 4)));
    });
    std::optional<Answer> a = FirstAnswer(conn.in);
    ASSERT_TRUE(a) << c.method << " " << c.path;
    EXPECT_EQ(a->head + a->body, c.want) << c.method << " " << c.path;
    std::optional<Answer> next = FirstAnswer(conn.in.substr(conn.in.find("\r\n\r\n") + 4));
    ASSERT_TRUE(next) << c.method << " " << c.path;
    EXPECT_EQ(next->status, 200);
  }
}

// Sizes and contents no code can have get the renderer's error at once, and
// the largest image allowed is drawn without a large allocation.
TEST_F(Abuse, AbsurdBarcodes) {
  StartServer();
  const long peak_before = StatusField(Pid(), "VmHWM");
  auto too_large = [](const char* format, const std::string& size) {
    return ErrorBody("Internal Server Error", std::string("Failed to generate ") + format + ": barcode image of " + size +
                                                  " pixels is too large (at most 10000 pixels a side and 40000000 "
                                                  "pixels in all)");
  };
  const std::string long_text(5000, 'q');
  struct Case {
    std::string query;
    long status;
    std::string body;                // exact, when given
    std::string body_prefix;         // otherwise the start of the body
    std::pair<uint32_t, uint32_t> png;  // the PNG's size, when 200 and PNG
  } cases[] = {
      {"data=1&width=100000000&height=100000000&format=png", 500, too_large("PNG", "100000000x100000000"), "", {}},
      {"data=1&width=2147483647&height=2147483647", 500, too_large("SVG", "2147483647x2147483647"), "", {}},
      {"data=1&type=qr&width=20000&height=20000&format=png", 500, too_large("PNG", "20000x20000"), "", {}},
      {"data=1&type=datamatrix&width=9000&height=9000&format=png", 500, too_large("PNG", "9000x9000"), "", {}},
      // Out of range for a 32-bit number, negative, or no number: the default.
      {"data=1&type=qr&width=99999999999999999999&height=-5&format=png", 200, "", "", {256, 256}},
      {"data=1&type=qr&width=abc&height=1e9&format=png", 200, "", "", {256, 256}},
      {"data=" + long_text + "&type=qr&format=png", 500, "",
       R"({"error":"Internal Server Error","message":"Failed to generate PNG: )", {}},
      {"data=" + long_text + "&type=code128", 500,
       ErrorBody("Internal Server Error",
                 "Failed to generate SVG: content length should be between 1 and 80 runes but got 5000"),
       "", {}},
      {"data=" + long_text + "&type=datamatrix&format=png", 500, "",
       R"({"error":"Internal Server Error","message":"Failed to generate PNG: )", {}},
      // The largest image there is.
      {"data=1&width=10000&height=4000&format=png", 200, "", "", {10000, 4000}},
  };
  for (const auto& c : cases) {
    std::optional<Answer> a = Exchange(Port(), Request("GET", "/api/v1/pdf/barcode?" + c.query));
    const std::string what = c.query.substr(0, 70);
    ASSERT_TRUE(a) << what;
    EXPECT_EQ(a->status, c.status) << what << "\n" << a->body.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(a->body, c.body) << what;
    }
    if (!c.body_prefix.empty()) {
      EXPECT_EQ(a->body.rfind(c.body_prefix, 0), 0u) << what << "\n" << a->body.substr(0, 300);
    }
    if (c.png.first != 0) {
      EXPECT_EQ(a->Header("Content-Type"), "image/png") << what;
      EXPECT_EQ(PngSize(a->body), c.png) << what;
    }
  }
  // A full 10000 by 4000 picture would take 40 MB at one byte a pixel.
  EXPECT_LT(StatusField(Pid(), "VmHWM") - peak_before, 100 * 1024) << "peak memory grew";
}

// Small requests whose inline codes ask for 6000 pixels a side, more than any
// page can print: 600 of them in a table of 7 KB once took seconds of the
// service's threads and gigabytes of memory. Bad CSS is refused before any
// code is drawn; otherwise codes larger than the page are left as their text
// and the document prints. Three at once leave /health answering and the
// server's peak memory bounded.
TEST_F(Abuse, InlineCodesLargerThanThePage) {
  StartServer({{"PDF_TIMEOUT", "120"}});
  auto table_data = [](const std::string& css) {
    std::string body = R"({"columns":[{"key":"c","label":"Code","format":"qrcode","width":"6000px"}],"rows":[)";
    for (int i = 0; i < 600; ++i) body += std::string(i ? "," : "") + R"({"c":"A"})";
    return body + "]" + (css.empty() ? "" : R"(,"css":")" + css + "\"") + "}";
  };
  std::string document = R"({"html":")";
  for (int i = 0; i < 60; ++i) document += R"(<qr-code width=\"6000px\">A</qr-code>)";
  document += R"("})";
  // The codes are printed as their text, the only capital A on the pages.
  auto letters = [](const std::string& pdf) {
    const std::string text = PdfText(pdf);
    return std::count(text.begin(), text.end(), 'A');
  };

  // Bad CSS with codes that fit the page but make a large picture each (a QR
  // code of 177 x 177 modules): refused before they are drawn, which would
  // take more than 60 MB.
  {
    std::string dense = R"({"columns":[{"key":"c","format":"qrcode","width":"6cm"}],"css":"</style>","rows":[)";
    for (int i = 0; i < 400; ++i) dense += std::string(i ? "," : "") + R"({"c":")" + std::string(2300, 'x') + "\"}";
    dense += "]}";
    const long hwm_before = StatusField(Pid(), "VmHWM");
    std::optional<Answer> a = Exchange(Port(), Request("POST", "/api/v1/pdf/table/data", dense));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400) << a->body.substr(0, 300);
    EXPECT_LT(StatusField(Pid(), "VmHWM") - hwm_before, 24 * 1024) << "kB of peak memory for a refused request";
  }

  std::optional<Answer> bad_css = Exchange(Port(), Request("POST", "/api/v1/pdf/table/data", table_data("</style>")));
  ASSERT_TRUE(bad_css);
  EXPECT_EQ(bad_css->status, 400);
  EXPECT_EQ(bad_css->body, ErrorBody("Bad Request", "invalid request: css must not contain \\u003c/style"));

  std::optional<Answer> html = Exchange(Port(), Request("POST", "/api/v1/pdf/generate", document), 150s);
  ASSERT_TRUE(html);
  ASSERT_EQ(html->status, 200) << html->body.substr(0, 300);
  EXPECT_EQ(letters(html->body), 60);

  // Three tables at once, /health asked every 100 ms meanwhile.
  std::vector<Conn> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(Connect(Port(), Request("POST", "/api/v1/pdf/table/data", table_data(""), "Connection: close\r\n")));
  }
  std::vector<Conn*> all;
  for (auto& c : conns) all.push_back(&c);
  int health_asked = 0, health_ok = 0;
  auto last_health = Steady::time_point{};
  Pump(
      all, 300s, [&] { return std::all_of(conns.begin(), conns.end(), [](const Conn& c) { return c.closed; }); },
      [&] {
        if (Steady::now() - last_health < 100ms) return;
        last_health = Steady::now();
        ++health_asked;
        health_ok += server_.Call("GET", "/health", "", 10).status == 200;
      });
  for (const Conn& c : conns) {
    std::optional<Answer> a = FirstAnswer(c.in);
    ASSERT_TRUE(a) << Tail(server_.Log());
    ASSERT_EQ(a->status, 200) << a->body.substr(0, 300);
    EXPECT_EQ(a->Header("Content-Type"), "application/pdf");
    EXPECT_EQ(letters(a->body), 600);
  }
  EXPECT_EQ(health_ok, health_asked);
  EXPECT_EQ(server_.Log().find("Failed to process custom components"), std::string::npos);
  const long peak_kb = StatusField(Pid(), "VmHWM");
  EXPECT_LT(peak_kb, 300 * 1024) << "peak memory of the server, kB";
  RecordProperty("peak_kb", static_cast<int>(peak_kb));
}

// Nesting past the parser's depth is an unreadable body on every PDF route;
// a deep value within it is decoded like any other.
TEST_F(Abuse, DeeplyNestedJson) {
  StartServer();
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "Invalid request body: malformed JSON: nesting deeper than 1000 levels at offset ";
  const std::string brackets(100000, '[');
  struct Case {
    std::string path;
    std::string body;
    long status;
    std::string message;
  } cases[] = {
      {"/api/v1/pdf/generate", brackets, 400, "Invalid request body"},
      {"/api/v1/pdf/table/html", brackets, 400, too_deep + "1000"},
      {"/api/v1/pdf/table/data", brackets, 400, too_deep + "1000"},
      {"/api/v1/pdf/table/csv", brackets, 400, too_deep + "1000"},
      {"/api/v1/pdf/generate", std::string(100000, '{'), 400, "Invalid request body"},
      {"/api/v1/pdf/table/csv", R"({"csv":)" + std::string(50000, '[') + "\"x\"", 400, too_deep + "1006"},
      // 1000 levels in all, in a member that must be an object.
      {"/api/v1/pdf/generate", R"({"html":"x","options":)" + nested(999) + "}", 400, "Invalid request body"},
      // 1001 levels.
      {"/api/v1/pdf/table/data", R"({"columns":)" + nested(1000) + "}", 400, too_deep + "1010"},
  };
  for (const auto& c : cases) {
    std::optional<Answer> a = Exchange(Port(), Request("POST", c.path, c.body));
    ASSERT_TRUE(a) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(a->status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(a->body, ErrorBody("Bad Request", c.message)) << c.path << " " << c.body.substr(0, 40);
  }

  // 1000 levels in all in a member nobody reads, and in a table cell: printed.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/pdf/generate", R"({"html":"<p>deep</p>","unknown":)" + nested(999) + "}"},
           {"/api/v1/pdf/table/data", R"({"columns":[{"key":"a"}],"rows":[{"a":)" + nested(997) + "}]}"}}) {
    std::optional<Answer> a = Exchange(Port(), Request("POST", path, body));
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 200) << path << " " << a->body.substr(0, 300);
    EXPECT_EQ(a->body.rfind("%PDF-", 0), 0u) << path;
  }
}

}  // namespace
}  // namespace qp::testing
