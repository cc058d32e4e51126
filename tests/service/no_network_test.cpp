// Nothing the service prints, and nothing its browsers do on their own,
// reaches the network. Listeners on the browsers' proxy address (port 1 of
// the loopback address) and on the address the documents name count every
// connection from the server's start, while it prints documents and tables
// full of links, hints, imports, frames and URLs of every scheme, and for
// some seconds afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_tree.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qp::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr uint16_t kProxyPort = 1;
// The browsers' own background work starts within a second or two of their
// launch; a document's late fetches would come within this time too.
constexpr auto kQuietAfterPrinting = 8s;

// A network namespace of this thread's own, with only a loopback interface,
// when the process may make one: the browsers of other test programs on this
// machine send to port 1 as well, and would be counted. Processes and
// threads started from this thread meanwhile live in it too. Left when the
// object goes.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = errno;
      return;
    }
    entered_ = true;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    up_ = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
          ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~PrivateNetwork() {
    if (entered_) ::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool entered() const { return entered_; }
  bool loopback_up() const { return up_; }
  int error() const { return error_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
  bool up_ = false;
  int error_ = 0;
};

// The process whose socket has local port `port` and is connected to
// `listen_port` on the loopback address; 0 when none is found.
pid_t OwnerOfConnection(uint16_t port, uint16_t listen_port) {
  std::ifstream tcp("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char local[64], remote[64];
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, st, queues, timer, retr, uid, timeout, node;
    in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> node;
    char want_local[32], want_remote[32];
    std::snprintf(want_local, sizeof want_local, "0100007F:%04X", port);
    std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", listen_port);
    if (std::strcmp(local, want_local) == 0 && std::strcmp(remote, want_remote) == 0) inode = node;
  }
  if (inode.empty()) return 0;
  const std::string target = "socket:[" + inode + "]";
  for (pid_t pid : AllPids()) {
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code rec;
      if (std::filesystem::read_symlink(it->path(), rec).string() == target) return pid;
    }
  }
  return 0;
}

struct Arrival {
  uint16_t port = 0;       // the listener it reached
  uint16_t from_port = 0;  // its source port
  pid_t owner = 0;         // 0: not known
  std::string bytes;       // the start of what it sent
};

// Accepts every connection on the listeners given and keeps it open (a
// browser then waits for an answer instead of retrying), recording what it
// sends first.
class ConnectionCounter {
 public:
  ~ConnectionCounter() { Stop(); }

  // errno of the failed bind, or 0.
  int Listen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listeners_.push_back({fd, ntohs(a.sin_port)});
    return 0;
  }
  uint16_t last_port() const { return listeners_.back().port; }

  void Start(bool find_owners) {
    find_owners_ = find_owners;
    thread_ = std::thread([this] { Run(); });
  }

  std::vector<Arrival> Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    for (auto& c : open_) ::close(c.fd);
    for (auto& l : listeners_) ::close(l.fd);
    open_.clear();
    listeners_.clear();
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  struct Listener {
    int fd;
    uint16_t port;
  };
  struct Open {
    int fd;
    size_t arrival;
  };

  void Run() {
    constexpr size_t kKeep = 400;
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
      for (const auto& c : open_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(listeners_[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        Arrival a;
        a.port = listeners_[i].port;
        a.from_port = ntohs(peer.sin_port);
        if (find_owners_) a.owner = OwnerOfConnection(a.from_port, a.port);
        std::lock_guard lock(mu_);
        open_.push_back({c, arrivals_.size()});
        arrivals_.push_back(a);
      }
      for (size_t i = 0; i < open_.size(); ++i) {
        if (!(fds[listeners_.size() + i].revents & POLLIN)) continue;
        char buf[512];
        ssize_t n = ::read(open_[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        std::string& bytes = arrivals_[open_[i].arrival].bytes;
        bytes.append(buf, std::min(size_t(n), kKeep - std::min(kKeep, bytes.size())));
      }
      // Peers that closed stay in the list; their reads return 0 at once,
      // which only costs a few empty rounds before the test ends.
      std::erase_if(open_, [](const Open& c) {
        char probe;
        ssize_t n = ::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
          ::close(c.fd);
          return true;
        }
        return false;
      });
    }
  }

  std::vector<Listener> listeners_;
  std::vector<Open> open_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool find_owners_ = false;
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
};

// Every URL form a document could use to reach `origin` (host:port) or the
// network at large.
std::vector<std::string> Urls(const std::string& origin, uint16_t port) {
  return {
      "http://" + origin + "/http",
      "https://" + origin + "/https",
      "//" + origin + "/scheme-relative",
      "ws://" + origin + "/ws",
      "wss://" + origin + "/wss",
      "ftp://" + origin + "/ftp",
      "gopher://" + origin + "/gopher",
      "file:///etc/hostname",
      "blob:http://" + origin + "/0b0e1e55",
      "filesystem:http://" + origin + "/temporary/f",
      "view-source:http://" + origin + "/view-source",
      "chrome://version/",
      "http://[::1]:" + std::to_string(port) + "/v6",
      "http://quireprint-hint.invalid/name",
  };
}

// Markup that names `url` in every way that makes a browser fetch or
// connect.
std::string Referrers(const std::string& url) {
  std::string out;
  for (const char* rel : {"prefetch", "preconnect", "dns-prefetch", "modulepreload", "prerender", "stylesheet", "icon",
                          "manifest", "compression-dictionary", "alternate"}) {
    out += "<link rel=\"" + std::string(rel) + "\" href=\"" + url + "\">";
  }
  out += "<link rel=preload as=image href=\"" + url + "\"><link rel=preload as=font crossorigin href=\"" + url + "\">";
  out += "<img src=\"" + url + "\" srcset=\"" + url + "?1x 1x, " + url + "?2x 2x\">";
  out += "<picture><source srcset=\"" + url + "?source\"><img src=\"" + url + "?picture\"></picture>";
  out += "<iframe src=\"" + url + "\"></iframe><object data=\"" + url + "?object\"></object>";
  out += "<embed src=\"" + url + "?embed\"><video poster=\"" + url + "?poster\" src=\"" + url + "?video\"></video>";
  out += "<audio src=\"" + url + "?audio\"></audio><input type=image src=\"" + url + "?input\">";
  out += "<svg><image href=\"" + url + "?svg\"/><use href=\"" + url + "?use#a\"/></svg>";
  out += "<a ping=\"" + url + "?ping\" href=\"" + url + "?a\">link</a>";
  out += "<div style=\"background-image:url('" + url + "?style')\">styled</div>";
  return out;
}

std::string StyleSheet(const std::vector<std::string>& urls) {
  std::string css;
  for (const auto& u : urls) css += "@import url(\"" + u + "?import\");\n";
  css += "@font-face{font-family:far;src:url(\"" + urls[0] + "?font\")}\n";
  for (size_t i = 0; i < urls.size(); ++i) {
    css += "td.c" + std::to_string(i) + "{font-family:far;background:url(\"" + urls[i] + "?background\")}\n";
    css += "p.c" + std::to_string(i) + "::after{content:url(\"" + urls[i] + "?content\")}\n";
  }
  return css;
}

std::string TableHtml(const std::vector<std::string>& urls, const std::string& origin) {
  std::string html = "<meta http-equiv=refresh content=\"0;url=http://" + origin + "/refresh\">";
  html += "<base href=\"http://" + origin + "/base/\">";
  html += "<style>" + StyleSheet(urls) + "</style>";
  // Markup that this tokenizer reads as style text but svg content reads as tags.
  html += "<svg><style></svg><link rel=preconnect href=\"http://" + origin + "/svg-style\"></style></svg>";
  html += "<table background=\"http://" + origin + "/table-background\"><tr>";
  for (size_t i = 0; i < urls.size(); ++i) {
    html += "<td class=c" + std::to_string(i) + " background=\"" + urls[i] + "?td\">" + Referrers(urls[i]) + "</td>";
  }
  html += "<td><img src=relative.png><iframe srcdoc=\"<img src=http://" + origin + "/srcdoc>\"></iframe></td>";
  html += "</tr></table><frameset><frame src=\"http://" + origin + "/frame\"></frameset>";
  return html;
}

class NoNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.entered()) {
      std::cerr << "No network namespace of our own (" << std::strerror(network_.error())
                << "): listening on the shared loopback, counting only the server's connections\n";
    } else {
      ASSERT_TRUE(network_.loopback_up()) << "cannot bring up the loopback interface";
    }
    if (int err = counter_.Listen(kProxyPort); err != 0) {
      GTEST_SKIP() << "127.0.0.1:" << kProxyPort << " cannot be listened on (" << std::strerror(err)
                   << "): another program holds it, so connections to it cannot be counted";
    }
    ASSERT_EQ(counter_.Listen(0), 0);
    origin_port_ = counter_.last_port();
    counter_.Start(!network_.entered());
    ASSERT_TRUE(server_.Start(dir_.path(), {{"BROWSER_POOL_SIZE", "1"}, {"LOG_LEVEL", "debug"}}))
        << server_.Log();
  }

  // Connections the server's processes made; in a private network that is
  // every connection.
  std::vector<Arrival> Ours(const std::vector<Arrival>& all) const {
    if (network_.entered()) return all;
    std::set<pid_t> tree{server_.pid()};
    for (pid_t p : Descendants(server_.pid())) tree.insert(p);
    std::vector<Arrival> ours;
    for (const Arrival& a : all) {
      if (a.owner == 0 || tree.count(a.owner) != 0) ours.push_back(a);
    }
    return ours;
  }

  PrivateNetwork network_;  // first in, last out: everything below lives in it
  ConnectionCounter counter_;
  TempDir dir_;
  ServerProcess server_;
  uint16_t origin_port_ = 0;
};

std::string Describe(const std::vector<Arrival>& arrivals) {
  std::string out;
  for (const Arrival& a : arrivals) {
    out += "port " + std::to_string(a.port) + " from " + std::to_string(a.from_port) + " (pid " +
           std::to_string(a.owner) + "): " + json::serialize(json::string(a.bytes)) + "\n";
  }
  return out;
}

TEST_F(NoNetwork, NoConnectionFromDocumentsTablesOrTheBrowsers) {
  const std::string origin = "127.0.0.1:" + std::to_string(origin_port_);
  const std::vector<std::string> urls = Urls(origin, origin_port_);
  const std::string css = StyleSheet(urls);
  std::string body_html = TableHtml(urls, origin);

  struct Request {
    const char* path;
    json::object body;
  };
  json::array columns = {json::object{{"key", "a"}, {"label", "A"}}};
  json::array rows = {json::object{{"a", "http://" + origin + "/cell"}}};
  const Request requests[] = {
      {"/api/v1/pdf/generate", {{"html", "<!doctype html><html><head></head><body>" + body_html + "</body></html>"},
                                {"css", css}}},
      {"/api/v1/pdf/generate", {{"html", body_html}, {"css", css}}},
      {"/api/v1/pdf/table/html", {{"table_html", body_html}, {"css", css}}},
      {"/api/v1/pdf/table/data", {{"columns", columns}, {"rows", rows}, {"css", css}}},
      {"/api/v1/pdf/table/csv", {{"csv", "a,b\nhttp://" + origin + "/csv,2\n"}, {"css", css}}},
  };
  for (const Request& r : requests) {
    HttpAnswer a = server_.Post(r.path, json::serialize(r.body));
    EXPECT_EQ(a.status, 200) << r.path << ": " << a.body.substr(0, 300);
    if (a.status == 200) {
      EXPECT_EQ(a.body.substr(0, 5), "%PDF-") << r.path;
    }
  }
  std::this_thread::sleep_for(kQuietAfterPrinting);

  std::vector<Arrival> ours = Ours(counter_.Stop());
  EXPECT_TRUE(ours.empty()) << ours.size() << " connections arrived:\n" << Describe(ours);

  const std::string log = server_.Log();
  // What reached the browsers (the debug log holds every document) had lost
  // its hints, its refresh and its base.
  for (const char* gone : {"rel=\\\"prefetch\\\"", "rel=\\\"preconnect\\\"", "rel=\\\"dns-prefetch\\\"",
                                  "rel=\\\"modulepreload\\\"", "rel=\\\"prerender\\\"", "rel=preload",
                                  "http-equiv=refresh", "<base href"}) {
    EXPECT_EQ(log.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(log.find("rel=\\\"stylesheet\\\""), std::string::npos) << "the table's other links are kept";

  // The filter saw the page's own fetches and failed every one that was not
  // data or about, whatever its scheme.
  for (const std::string& blocked : {"http://" + origin + "/http", "https://" + origin + "/https?import",
                                     "ws://" + origin + "/ws", "wss://" + origin + "/wss", "ftp://" + origin + "/ftp",
                                     "gopher://" + origin + "/gopher"}) {
    EXPECT_NE(log.find("DBG Blocked external resource url=" + blocked), std::string::npos) << blocked;
  }
}

}  // namespace
}  // namespace qp::testing
