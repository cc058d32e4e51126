#include "cdp/process.hpp"

#include <charconv>

#include <dirent.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "cdp/finder.hpp"

extern char** environ;

namespace qp::cdp {

namespace {

constexpr const char* kProfileFolder = "quireprint-browsers";

std::string ErrnoText(int e) { return std::strerror(e); }

// One thread for the whole program that does every fork. It is never joined
// or destroyed: the children's death signal is tied to it.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* l = new Launcher();
    return *l;
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Launcher() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Moves `fd` to a number above the standard three (they are about to be
// replaced in the child) and keeps it close-on-exec.
int Above2(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Fds {
  int fds[5] = {-1, -1, -1, -1, -1};
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

Result<SpawnedProcess> ForkExec(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child touches is prepared here, before fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** envp = environ;

  Fds f;
  int& devnull = f.fds[0];
  int& err_r = f.fds[1];
  int& err_w = f.fds[2];
  int& exec_r = f.fds[3];
  int& exec_w = f.fds[4];
  devnull = Above2(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0) return Error("failed to open /dev/null: " + ErrnoText(errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error("failed to create pipe: " + ErrnoText(errno));
  err_r = Above2(p[0]);
  err_w = Above2(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return Error("failed to create pipe: " + ErrnoText(errno));
  exec_r = Above2(p[0]);
  exec_w = Above2(p[1]);
  for (int fd : f.fds) {
    if (fd < 0) return Error("failed to set up descriptors: " + ErrnoText(errno));
  }
  struct rlimit rl {};
  int max_fd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                   : 65536;
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Error("failed to fork: " + ErrnoText(errno));
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent is gone already
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(err_w, 2);
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    execve(argv[0], argv.data(), envp);
    int e = errno;
    ssize_t w = write(exec_w, &e, sizeof e);
    (void)w;
    _exit(127);
  }

  // Parent.
  ::close(exec_w);
  exec_w = -1;
  ::close(err_w);
  err_w = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_r, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error("failed to start browser " + path + ": " + ErrnoText(child_errno));
  }
  SpawnedProcess sp;
  sp.pid = pid;
  sp.stderr_fd = err_r;
  err_r = -1;
  return sp;
}

}  // namespace

std::string ProfileRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kProfileFolder;
}

namespace {

// Profile folders of browsers that died without their program closing them
// (the program was killed, or ended on a fatal error). The browser keeps a
// "SingletonLock" link to "<host>-<pid>" in its folder while it runs; a
// folder whose browser process is gone from this host is removed. Folders
// without the link may belong to a browser that is starting: they stay.
void SweepStaleProfiles(const std::string& root) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return;
  const std::string prefix = std::string(host) + "-";
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != 8 || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    std::string dir = root + "/" + std::string(name);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    char target[512];
    ssize_t n = ::readlink((dir + "/SingletonLock").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    if (link.substr(0, prefix.size()) != prefix) continue;
    std::string_view pid_text = link.substr(prefix.size());
    pid_t pid = 0;
    auto r = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (r.ec != std::errc() || r.ptr != pid_text.data() + pid_text.size() || pid <= 0) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(std::move(dir));
  }
  ::closedir(d);
  for (const auto& dir : stale) RemoveProfileDir(dir);
}

}  // namespace

Result<std::string> MakeProfileDir() {
  std::string root = ProfileRoot();
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("failed to create profile folder " + root + ": " + ErrnoText(errno));
  }
  // The folder may be in a shared /tmp: it must be a real folder of ours.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error("profile folder " + root + " is not a folder owned by this user");
  }
  // Once per root and process: later launches only add their own folders.
  static std::mutex sweep_mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(sweep_mu);
    if (swept.insert(root).second) SweepStaleProfiles(root);
  }
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t r;
    {
      std::lock_guard lock(mu);
      r = static_cast<uint32_t>(rng());
    }
    char name[9];
    std::snprintf(name, sizeof name, "%08x", r);
    std::string dir = root + "/" + name;
    if (::mkdir(dir.c_str(), 0700) == 0) return Result<std::string>(boost::system::in_place_value, dir);
    if (errno != EEXIST) return Error("failed to create profile folder " + dir + ": " + ErrnoText(errno));
  }
  return Error("failed to create a profile folder in " + root);
}

void RemoveProfileDir(const std::string& path) {
  if (path.empty()) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec && !std::filesystem::exists(path, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Spawn(std::string executable, std::vector<std::string> args,
           std::function<void(Result<SpawnedProcess>)> done) {
  std::string path = executable;
  if (path.find('/') == std::string::npos) {
    const char* env = std::getenv("PATH");
    auto found = LookPath(path, env != nullptr ? env : "");
    if (!found) {
      done(Error("failed to start browser " + executable + ": not found in PATH"));
      return;
    }
    path = *found;
  }
  Launcher::Get().Post([path = std::move(path), args = std::move(args), done = std::move(done)] {
    done(ForkExec(path, args));
  });
}

bool HasExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // not our child any more (already reaped)
  }
}

void KillGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Children of every thread of `pid` (a child belongs to the thread that
// forked it).
void AppendChildren(pid_t pid, std::vector<pid_t>& out) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string list = ReadSmallFile(task + "/" + e->d_name + "/children");
    const char* p = list.data();
    const char* end = p + list.size();
    while (p < end) {
      pid_t child = 0;
      auto [next, ec] = std::from_chars(p, end, child);
      if (ec == std::errc()) {
        out.push_back(child);
        p = next;
      } else {
        ++p;
      }
    }
  }
  ::closedir(d);
}

int64_t RssAnonBytes(pid_t pid) {
  std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view kKey = "\nRssAnon:";
  size_t at = status.find(kKey);
  if (at == std::string::npos) return 0;
  const char* p = status.data() + at + kKey.size();
  const char* end = status.data() + status.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  int64_t kb = 0;
  std::from_chars(p, end, kb);
  return kb * 1024;
}

}  // namespace

int64_t LargestRendererMemory(pid_t pid) {
  if (pid <= 0) return 0;
  std::vector<pid_t> pending{pid};
  int64_t largest = 0;
  // The tree is a handful of processes deep; the bound only guards against
  // a pid reused while we walk.
  for (size_t i = 0; i < pending.size() && i < 256; ++i) {
    const pid_t p = pending[i];
    if (i == 0) {
      AppendChildren(p, pending);
      continue;
    }
    // Renderers and other helpers start nothing: only the zygotes, which
    // fork the renderers, are looked into.
    std::string cmdline = ReadSmallFile("/proc/" + std::to_string(p) + "/cmdline");
    if (cmdline.find("--type=zygote") != std::string::npos) {
      AppendChildren(p, pending);
    } else if (cmdline.find("--type=renderer") != std::string::npos) {
      largest = std::max(largest, RssAnonBytes(p));
    }
  }
  return largest;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qp::cdp
