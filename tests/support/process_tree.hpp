// Looks at the process tree through /proc: the browsers a server launched,
// their helper processes, and the server's open descriptors. Linux only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qp::testing {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
};

// Nothing when the process is gone (or was never there).
inline std::optional<ProcStat> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  s.state = line[close + 2];
  const char* p = line.data() + close + 4;
  std::from_chars(p, line.data() + line.size(), s.ppid);
  return s;
}

// The command line with its NULs as blanks; empty when the process is gone.
// Read with plain read(2): a process may exit halfway, and the stream
// iterators throw on that error.
inline std::string Cmdline(pid_t pid) {
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

inline std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec == std::errc() && r.ptr == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

inline std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : AllPids()) {
    if (auto s = ReadStat(pid); s && s->ppid == parent) out.push_back(pid);
  }
  return out;
}

// Every process below `root`, not counting `root` itself.
inline std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : Children(p)) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// The browsers `server` launched with profiles under `profile_root`, by their
// main process.
inline std::vector<pid_t> BrowserPids(pid_t server, const std::string& profile_root) {
  std::vector<pid_t> out;
  for (pid_t c : Children(server)) {
    if (auto s = ReadStat(c); s && s->state != 'Z' && Cmdline(c).find("--user-data-dir=" + profile_root + "/") !=
                                                           std::string::npos) {
      out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ProfileDirOf(pid_t browser) {
  std::string cmd = Cmdline(browser);
  const std::string key = "--user-data-dir=";
  size_t at = cmd.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return cmd.substr(at, cmd.find(' ', at) - at);
}

inline size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

inline size_t OpenDescriptors(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

// Whether a process we saw with this command line is still there in any
// form, a zombie included. A pid taken over by a new process does not count.
inline bool StillThere(pid_t pid, const std::string& cmdline) {
  auto s = ReadStat(pid);
  if (!s) return false;
  if (s->state == 'Z') return true;
  return Cmdline(pid) == cmdline;
}

// Polls `cond` every 100 ms for up to `limit`.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

}  // namespace qp::testing
