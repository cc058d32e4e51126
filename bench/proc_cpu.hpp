// CPU time of a process tree from /proc, for the benchmarks that charge a
// document the browser's CPU and not only its wall time.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The sum of fields 12 to `last` (utime, stime, then cutime, cstime) of a
// /proc stat file, in ms; 0 when it cannot be read (the process is gone).
inline double StatCpuMs(const std::string& stat_path, int last) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // Fields are counted after "pid (comm) ".
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 1; i <= last && fields >> f; ++i) {
    if (i >= 12) ticks += std::stod(f);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User + system time of this process alone (no children), in ms.
inline double SelfCpuMs() { return StatCpuMs("/proc/self/stat", 13); }

// User + system time of `pid` and everything below it, including children
// that ended and were waited for, in ms.
inline double TreeCpuMs(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  double ms = StatCpuMs(dir + "/stat", 15);
  // Children are listed per thread: a process may start them from any.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (int child; children >> child;) ms += TreeCpuMs(child);
  }
  return ms;
}
