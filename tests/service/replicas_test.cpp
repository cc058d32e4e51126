// Three servers behind HAProxy on loopback, run with the example balancer
// configuration (deploy/haproxy/haproxy.cfg) as it is: a steady stream of
// documents and barcodes goes on while replicas are restarted or killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/process_tree.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

// Declared by hand so SetUp can copy the test's own environment into the balancer's and then add
// the QP_ variables the configuration reads.
extern char** environ;

namespace qp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This also sizes the replica and port arrays, and the balancer is handed exactly this many
// QP_REPLICA_n addresses, numbered from 1.
constexpr int kReplicas = 3;
constexpr const char* kDocument = R"({"html":"<h1>Through the balancer</h1><p>printed</p>"})";

// One server row of the balancer's "show stat" output, as filled in by Stats().
struct ServerStat {
  std::string status;  // "UP", "DOWN", "MAINT", "no check", or a transition such as "UP 1/2"
  int64_t total = 0;   // requests sent to it
  int64_t retried = 0;  // requests that failed there and were sent again (retries and redispatches)
};

// One answer of the stream.
struct Exchange {
  // start and end bracket the whole HTTP call, and the killed-replica test compares start with the
  // moment of the kill.
  Clock::time_point start, end;
  long status = 0;
  bool ok = false;
  // Holds "document" or "barcode", with the status and up to 200 bytes of the body appended when
  // the answer is not ok.
  std::string what;
};

class Replicas : public ::testing::Test {
 protected:
  // Each replica gets its own free port and data directory before the balancer starts, and setup
  // ends only once the balancer reports every replica UP, within 30 seconds.
  void SetUp() override {
    for (int i = 0; i < kReplicas; ++i) {
      ports_[i] = FreeLoopbackPort();
      ASSERT_TRUE(StartReplica(i)) << replicas_[i].Log();
    }
    front_port_ = FreeLoopbackPort();
    socket_path_ = tmp_ / "haproxy.sock";
    std::map<std::string, std::string> env = {{"QP_LISTEN", "127.0.0.1:" + std::to_string(front_port_)},
                                              {"QP_STATS_SOCKET", socket_path_}};
    for (int i = 0; i < kReplicas; ++i) {
      env["QP_REPLICA_" + std::to_string(i + 1)] = "127.0.0.1:" + std::to_string(ports_[i]);
    }
    std::vector<std::string> env_text;
    // The inherited variables come first and the QP_ ones follow; envp points into env_text, so
    // those strings must outlive the spawn call.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string cfg = std::string(QP_SOURCE_DIR) + "/deploy/haproxy/haproxy.cfg";
    std::string log = tmp_ / "haproxy.log";
    // "-db" keeps haproxy in the foreground, so the spawned pid is the process TearDown signals
    // and waits for.
    std::vector<std::string> args = {"haproxy", "-db", "-f", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output truncates the log so each run starts empty; standard error opens the same
    // file appending, so both streams land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(::posix_spawnp(&haproxy_, "haproxy", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Until the stats socket exists, Stats() returns an empty map and AllUp() is false, so this
    // wait also covers the balancer's own start-up.
    ASSERT_TRUE(Eventually([&] { return AllUp(); }, 30s)) << Describe() << Slurp(log);
  }

  void TearDown() override {
    // Traffic stops first so that no client thread is still sending when the balancer and replicas
    // go away.
    StopTraffic();
    if (haproxy_ > 0) {
      ::kill(haproxy_, SIGTERM);
      ::waitpid(haproxy_, nullptr, 0);
    }
    for (auto& r : replicas_) r.Stop();
  }

  // Used both in SetUp and to bring a stopped replica back on the same port and directory, so the
  // balancer's address for it stays valid.
  bool StartReplica(int i) {
    return replicas_[i].Start(tmp_ / ("replica" + std::to_string(i + 1)),
                              {{"SERVER_PORT", std::to_string(ports_[i])},
                               {"BROWSER_POOL_SIZE", "1"},
                               {"SHUTDOWN_DELAY", "4"},
                               {"TMPDIR", tmp_.path()}});
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The balancer's view of each replica, from its runtime API.
  std::map<std::string, ServerStat> Stats() const {
    std::map<std::string, ServerStat> out;
    // Each call opens a fresh connection to the runtime socket; a failed connect gives an empty
    // map, which callers read as not UP and as zero counts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return out;
    }
    const std::string cmd = "show stat\n";
    (void)::write(fd, cmd.data(), cmd.size());
    std::string text;
    char buf[8192];
    // Reads until the balancer closes the connection after answering the single command.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // "# pxname,svname,qcur,qmax,scur,smax,slim,stot,bin,bout,dreq,dresp,ereq,econ,eresp,wretr,wredis,status,..."
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
      // Only rows of the "replicas" proxy whose server name starts with "replica" count, which
      // leaves out that proxy's FRONTEND and BACKEND summary rows; fields 17, 7, 15 and 16 are
      // status, stot, wretr and wredis, as in the header above.
      if (f.size() > 17 && f[0] == "replicas" && f[1].rfind("replica", 0) == 0) {
        // The retry and redispatch cells can be empty, and prefixing "0" makes stoll read "" as 0
        // and "3" as "03", that is 3.
        out[f[1]] = ServerStat{f[17], std::stoll(f[7]), std::stoll("0" + f[15]) + std::stoll("0" + f[16])};
      }
    }
    return out;
  }

  static std::string Name(int i) { return "replica" + std::to_string(i + 1); }

  bool AllUp() const {
    // s[...] default-constructs an entry for a replica missing from the stats, and its empty
    // status counts as not UP.
    auto s = Stats();
    for (int i = 0; i < kReplicas; ++i) {
      if (s[Name(i)].status != "UP") return false;
    }
    return true;
  }

  std::string Describe() const {
    std::string out;
    for (const auto& [name, st] : Stats()) {
      out += name + " " + st.status + " requests " + std::to_string(st.total) + " retried " +
             std::to_string(st.retried) + "\n";
    }
    return out;
  }

  // Two clients printing documents and one drawing barcodes, without pause.
  void StartTraffic() {
    // Threads 0 and 1 post documents and thread 2 fetches barcodes; each sends its next request as
    // soon as the last answer arrives, so each has at most one in flight.
    for (int t = 0; t < 3; ++t) {
      clients_.emplace_back([this, t] {
        while (!stop_) {
          Exchange x;
          x.start = Clock::now();
          HttpAnswer a;
          if (t < 2) {
            x.what = "document";
            a = HttpCall(front_port_, "POST", "/api/v1/pdf/generate", kDocument, 60);
            // Success needs status 200 and also the PDF magic at the start of the body, so an
            // error page sent with status 200 still counts as lost.
            x.ok = a.status == 200 && a.body.rfind("%PDF-", 0) == 0;
          } else {
            x.what = "barcode";
            a = HttpCall(front_port_, "GET", "/api/v1/pdf/barcode?data=QP-1&format=png", "", 60);
            x.ok = a.status == 200 && a.body.rfind("\x89PNG", 0) == 0;
          }
          x.end = Clock::now();
          x.status = a.status;
          if (!x.ok) x.what += ": " + std::to_string(a.status) + " " + a.body.substr(0, 200);
          // The lock covers only the push, and the HTTP call itself runs unlocked so the clients
          // proceed in parallel.
          std::lock_guard lock(mu_);
          exchanges_.push_back(std::move(x));
        }
      });
    }
  }

  // Clearing clients_ makes the later call from TearDown join nothing once a test has already
  // stopped traffic; stop_ stays true afterwards.
  void StopTraffic() {
    stop_ = true;
    for (auto& c : clients_) c.join();
    clients_.clear();
  }

  // Counts answers of any outcome, and is used only to wait for progress.
  size_t Answered() {
    std::lock_guard lock(mu_);
    return exchanges_.size();
  }

  TempDir tmp_;
  ServerProcess replicas_[kReplicas];
  uint16_t ports_[kReplicas] = {};
  uint16_t front_port_ = 0;
  std::string socket_path_;
  pid_t haproxy_ = -1;
  std::vector<std::thread> clients_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Exchange> exchanges_;
};

TEST_F(Replicas, RollingRestartLosesNoRequest) {
  StartTraffic();
  // Ten answers show the stream is flowing through the balancer before any replica is touched.
  ASSERT_TRUE(Eventually([&] { return Answered() >= 10; }, 60s));
  for (int i = 0; i < kReplicas; ++i) {
    // Replicas go down one at a time, and the next is stopped only after the previous one is UP
    // and serving again, so two are serving whenever one is down.
    replicas_[i].Signal(SIGTERM);
    int status = replicas_[i].Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Name(i) << " status " << status;
    EXPECT_NE(replicas_[i].Log().find("INF Server stopped cut_off=0 "), std::string::npos) << replicas_[i].Log();
    // Read after the old process has exited; the balancer's counter for this name carries on
    // across the restart, so a higher total later shows the new process got requests.
    const int64_t before = Stats()[Name(i)].total;
    ASSERT_TRUE(StartReplica(i)) << replicas_[i].Log();
    // Back in rotation: marked up again, and given work.
    EXPECT_TRUE(Eventually(
        [&] {
          auto s = Stats()[Name(i)];
          return s.status == "UP" && s.total > before;
        },
        60s))
        << Describe();
  }
  StopTraffic();
  // Nothing was hidden by the balancer either: no request failed at a
  // replica and was sent again elsewhere.
  for (const auto& [name, st] : Stats()) EXPECT_EQ(st.retried, 0) << Describe();

  size_t documents = 0, barcodes = 0;
  // exchanges_ is read without the lock because StopTraffic has joined every client.
  for (const auto& x : exchanges_) {
    EXPECT_TRUE(x.ok) << x.what;
    (x.what == "document" ? documents : barcodes) += x.ok;
  }
  EXPECT_GT(documents, 0u);
  EXPECT_GT(barcodes, 0u);
  std::cout << "rolling restart: " << documents << " documents and " << barcodes << " barcodes answered, "
            << std::count_if(exchanges_.begin(), exchanges_.end(), [](const Exchange& x) { return !x.ok; })
            << " lost\n";
}

TEST_F(Replicas, AKilledReplicaCostsOnlyWhatItHeld) {
  StartTraffic();
  ASSERT_TRUE(Eventually([&] { return Answered() >= 10; }, 60s));
  // Every failure must have started before this instant, because a request sent afterwards has to
  // be answered by a surviving replica.
  const Clock::time_point killed = Clock::now();
  ::kill(replicas_[1].pid(), SIGKILL);
  replicas_[1].Wait();
  // The prefix match accepts "DOWN" and any status that begins with it.
  ASSERT_TRUE(Eventually([&] { return Stats()[Name(1)].status.rfind("DOWN", 0) == 0; }, 30s)) << Describe();
  const Clock::time_point noticed = Clock::now();
  const size_t answered_when_noticed = Answered();
  // Ten further answers after the balancer marks the replica down show that the two survivors
  // carry the stream.
  ASSERT_TRUE(Eventually([&] { return Answered() >= answered_when_noticed + 10; }, 60s));
  StopTraffic();

  size_t failed = 0, after = 0;
  for (const auto& x : exchanges_) {
    if (!x.ok) {
      ++failed;
      EXPECT_LT(x.start, killed) << "a request sent after the kill failed: " << x.what;
    }
    // Counts successes among requests begun after the DOWN was noticed, which must reach at least
    // ten.
    if (x.start > noticed) after += x.ok;
  }
  // At most one request per client can have been at the replica.
  EXPECT_LE(failed, 3u);
  EXPECT_GE(after, 10u);
  const auto s = Stats();
  // at() is used here instead of [], so a replica missing from the stats throws and gtest reports
  // a failure, rather than comparing an empty status.
  EXPECT_EQ(s.at(Name(0)).status, "UP");
  EXPECT_EQ(s.at(Name(2)).status, "UP");
  std::cout << "killed replica: " << failed << " requests lost\n" << Describe();
}

}  // namespace
}  // namespace qp::testing
