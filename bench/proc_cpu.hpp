// CPU time of a process tree from /proc, for the benchmarks that charge a
// document the browser's CPU and not only its wall time.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// User + system time of `pid` and everything below it, including children
// that ended and were waited for, in ms.
inline double TreeCpuMs(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // Fields after "pid (comm) ": utime, stime, cutime, cstime are 12 to 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 1; i <= 15 && fields >> f; ++i) {
    if (i >= 12) ticks += std::stod(f);
  }
  double ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Children are listed per thread: a process may start them from any.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (int child; children >> child;) ms += TreeCpuMs(child);
  }
  return ms;
}
