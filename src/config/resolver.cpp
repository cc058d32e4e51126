/*
 * Locates configuration files. An absolute name is used as given, and a name that exists relative
 * to the working folder is used as is. Otherwise the base name is tried in ./config, <executable
 * folder>/config, <executable folder>/../config and <home>/.zorpagemint, in that order, and the
 * first one that exists wins. If none exists, the name comes back unchanged. The path helpers work
 * on text alone, without touching the file system.
 */
#include "config/resolver.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace qp::config {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink neither adds a terminating NUL nor reports truncation, so a result that fills the
    // buffer may be cut short; the buffer is doubled and the call retried. For example, a 256-byte
    // result retries with 512 bytes.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced or removed executable; the folder still counts.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

std::string DirPath(const std::string& path) {
  size_t slash = path.rfind('/');
  // The slash is kept before cleaning, so "/qp" gives "/" and "/opt/app/bin/qp" gives
  // "/opt/app/bin".
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  // sysconf may give -1 when there is no fixed limit, hence the 16384-byte fallback.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // A zero return with a null result means there is no password entry for this user.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
  return std::string(pw.pw_dir);
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    // ".." removes the element before it. At the root it is dropped, so "/.." gives "/". Leading
    // ones in a relative path are kept: "../a/../.." gives "../..".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // A path that cancels out entirely, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const std::string& p : parts) {
    // Empty parts are skipped, so JoinPath({"", "x"}) gives "x" rather than "/x"; cleaning then
    // folds "..", as in "/opt/app/bin/../config/x" to "/opt/app/config/x".
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += p;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string BasePath(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes are ignored, so "a/b/" gives "b", and a path of only slashes gives "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t start = path.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end - start + 1);
}

ConfigSearchPlaces DefaultConfigSearchPlaces() {
  ConfigSearchPlaces places;
  if (auto exe = ExecutablePath()) places.executable_dir = DirPath(*exe);
  places.home_dir = HomeDir();
  return places;
}

std::string ResolveConfigPath(const std::string& name, const ConfigSearchPlaces& places) {
  if (!name.empty() && name[0] == '/') return name;
  // Tested with stat relative to the working folder, so a name with folders in it that exists
  // there wins over every search place.
  if (Exists(name)) return name;
  // Only the base name is searched, so "sub/x.json" looks for "config/x.json" and the like.
  std::string base = BasePath(name);
  std::vector<std::string> candidates = {JoinPath({"config", base})};
  if (places.executable_dir) {
    candidates.push_back(JoinPath({*places.executable_dir, "config", base}));
    candidates.push_back(JoinPath({*places.executable_dir, "..", "config", base}));
  }
  if (places.home_dir) candidates.push_back(JoinPath({*places.home_dir, ".zorpagemint", base}));
  for (const std::string& c : candidates) {
    if (Exists(c)) return c;
  }
  // When nothing exists, the name is returned as given, so a later read fails naming the file the
  // caller asked for.
  return name;
}

std::string ResolveConfigPath(const std::string& name) {
  return ResolveConfigPath(name, DefaultConfigSearchPlaces());
}

}  // namespace qp::config
