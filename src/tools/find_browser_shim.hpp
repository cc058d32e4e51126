// Temporary stand-in for the installed-browser search until the finder lands;
// delete this file once src/cdp/finder.hpp exists (chromefetch then uses it).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qp::cdp {

// Returns the first candidate that is a regular file this process may execute. Names starting with
// '/' are tested as given; bare names are tried in each PATH directory in turn, so candidate order
// outranks PATH order.
inline std::optional<std::string> FindBrowser() {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  for (const char* name : {"chrome", "google-chrome", "/usr/bin/google-chrome", "microsoft-edge",
                           "/usr/bin/microsoft-edge", "chromium", "chromium-browser", "/usr/bin/google-chrome-stable",
                           "/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium"}) {
    std::string n = name;
    if (n.front() == '/') {
      if (executable(n)) return n;
      continue;
    }
    // Setting start = end + 1 past the last entry ends the loop. Empty or relative entries, as in
    // "::" or "bin", are skipped rather than read as the current directory.
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      start = end + 1;
      if (!dir.empty() && dir.front() == '/' && executable(dir + "/" + n)) return dir + "/" + n;
    }
  }
  return std::nullopt;
}

}  // namespace qp::cdp
