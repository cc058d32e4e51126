/*
 * Locates a browser executable by walking the Linux search list in order and resolving each entry
 * against a PATH value the way a shell looks up a command; the Windows list is built here only as
 * data.
 */
#include "cdp/finder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qp::cdp {

namespace {

// stat follows symlinks, so a link to an executable counts; folders are rejected even though they
// carry the execute bit, and access checks X_OK for the process's real user.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

const std::vector<SearchEntry>& LinuxSearchList() {
  static const std::vector<SearchEntry> list = {
      {"chrome", ""},
      {"google-chrome", ""},
      {"/usr/bin/google-chrome", ""},
      {"microsoft-edge", ""},
      {"/usr/bin/microsoft-edge", ""},
      {"chromium", ""},
      {"chromium-browser", ""},
      {"/usr/bin/google-chrome-stable", ""},
      {"/usr/bin/chromium", ""},
      {"/usr/bin/chromium-browser", ""},
      {"/snap/bin/chromium", ""},
      {"/data/data/com.termux/files/usr/bin/chromium-browser", ""},
  };
  return list;
}

const std::vector<SearchEntry>& WindowsSearchList() {
  // Built once by an immediately invoked lambda: two bare names, then each of three relative paths
  // under each of three environment folders, eleven entries in all.
  static const std::vector<SearchEntry> list = [] {
    std::vector<SearchEntry> l = {{"chrome", ""}, {"edge", ""}};
    for (const char* rel : {R"(Google\Chrome\Application\chrome.exe)",
                            R"(Chromium\Application\chrome.exe)",
                            R"(Microsoft\Edge\Application\msedge.exe)"}) {
      for (const char* env : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
        l.push_back({rel, env});
      }
    }
    return l;
  }();
  return list;
}

std::optional<std::string> LookPath(std::string_view name, std::string_view path_env) {
  if (name.empty()) return std::nullopt;
  // A name with a slash skips the PATH walk, so absolute entries such as /usr/bin/chromium are
  // checked directly.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return std::nullopt;
  }
  size_t start = 0;
  // The <= test also visits the element after a trailing ':'. For "/usr/bin::bin" the loop sees
  // "/usr/bin", "" and "bin" and checks only the first; an empty PATH yields one empty element and
  // no match.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    start = end + 1;
    // Empty and relative elements would name the current folder: a browser
    // found there would be whatever file happens to lie in it.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FindBrowserIn(std::string_view path_env) {
  for (const SearchEntry& e : LinuxSearchList()) {
    // Only e.path is used; every Linux entry has an empty env, and the first hit in list order
    // wins.
    if (auto found = LookPath(e.path, path_env)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> FindBrowser() {
  // An unset PATH is treated as empty, which still lets the absolute entries be found.
  const char* p = std::getenv("PATH");
  return FindBrowserIn(p != nullptr ? p : "");
}

Result<std::string> GetManagedBrowser() {
  return Error("managed browser download is not available");
}

}  // namespace qp::cdp
