// The managed browser: a pinned Chromium build kept in a per-user cache and
// downloaded when it is missing or does not start.
//
// FetchManagedBrowser returns the path of "<cache>/chromium-1321438/chrome".
// A copy already there is used when it passes the start test (run once
// headless, it must print the empty HTML document); otherwise the folder is
// deleted and the archive is fetched from the download URLs in turn, checked
// against the configured SHA-256 digest when there is one, unpacked into a
// temporary folder next to the target with its top folder removed, and
// renamed into place, so a half-finished download is never taken for a
// complete one. An exclusive lock on "<cache>/chromium-1321438.lock" keeps
// two processes from downloading at once; the second one waits and then
// finds the first one's copy.
//
// Downloaded code is run, so the download is guarded: https only, with
// certificate checks (plain http only to loopback hosts), no redirect to
// anything but https, size limits, and an unpacker that refuses absolute
// paths, ".." and symlinks that lead out of the folder; once the top folder
// is dropped, every symlink is followed again and must stay inside the
// folder the browser runs from. Without a configured digest the archive is
// taken as it comes, and a warn line with its digest says so.
//
// Settings left empty in ManagedBrowserOptions come from the environment:
//   QUIREPRINT_BROWSER_HOSTS   download URLs, separated by commas or blanks
//   QUIREPRINT_BROWSER_SHA256  expected digest of the archive (hex)
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qp::cdp {

inline constexpr int kManagedBrowserRevision = 1321438;

struct ManagedBrowserOptions {
  // Archive URLs, one per host, tried in order.
  std::vector<std::string> hosts;
  // The folder that holds "chromium-<revision>"; empty: ~/.cache/quireprint.
  std::string cache_dir;
  // Expected SHA-256 of the archive in hex; empty: not checked.
  std::string sha256;
  // Where the progress lines go; null: standard output.
  std::ostream* progress = nullptr;
  // How long the start test may take before the copy counts as broken.
  std::chrono::milliseconds start_test_timeout{60'000};
};

// The three public archives of the pinned build.
const std::vector<std::string>& DefaultBrowserHosts();

// "~/.cache/quireprint", the home folder taken from HOME or else from the
// password database.
Result<std::string> DefaultBrowserCacheDir();

// Path of the managed browser's executable, downloaded first when needed.
Result<std::string> FetchManagedBrowser(const ManagedBrowserOptions& options = {});

// Unpacks the zip or tar archive at `archive` into the existing folder
// `dest`, as it is (the top folder is kept). Entries with absolute paths or
// ".." components, symlinks that point outside `dest`, device files and
// writes through symlinks are refused; permission bits are kept except
// set-id bits and write access for group and others.
Result<void> UnpackArchive(const std::string& archive, const std::string& dest);

// Runs `executable` headless on a blank page and reports whether it printed
// the empty HTML document within `timeout`.
bool PassesStartTest(const std::string& executable, std::chrono::milliseconds timeout);

// An exclusive advisory lock (flock) on a file, created when missing; held
// until the object is destroyed.
class FileLock {
 public:
  // Blocks until the lock is free.
  static Result<FileLock> Acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qp::cdp
