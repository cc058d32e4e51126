// Finding a browser to launch.
//
// FindBrowser walks a fixed search list in order and returns the first entry
// that names an executable file: bare names are looked up through PATH,
// absolute paths are taken as they are. The Linux list is the one used here;
// the Windows list is kept as data so that both stay written down in one place.
//
// GetManagedBrowser returns the browser build the client manages in its
// per-user cache, or an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp::cdp {

// One place to look. With `env` empty, `path` is a bare name (looked up
// through PATH) or an absolute path; otherwise `path` is relative to the
// folder named by the environment variable `env`.
struct SearchEntry {
  std::string path;
  std::string env;
  bool operator==(const SearchEntry&) const = default;
};

const std::vector<SearchEntry>& LinuxSearchList();
const std::vector<SearchEntry>& WindowsSearchList();

// The first executable of the Linux list, looking bare names up in `path_env`
// (a PATH value: folders separated by ':').
std::optional<std::string> FindBrowserIn(std::string_view path_env);

// FindBrowserIn with the process's PATH.
std::optional<std::string> FindBrowser();

// `name` looked up through `path_env` as a shell would, or none. A name with
// a slash is checked as it is.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_env);

// Revision of the managed Chromium build.
inline constexpr int kManagedRevision = 1321438;

// Path of the managed browser's executable, fetched first when needed.
Result<std::string> GetManagedBrowser();

}  // namespace qp::cdp
