/*
 * Provides a pinned browser build in a per-user cache. FetchManagedBrowser prepares the cache
 * folder, takes an exclusive file lock, clears temporary files left by a dead run, and returns the
 * installed copy if it passes a headless start test. Otherwise it tries each host in turn,
 * downloading with libcurl into a temporary file while hashing it and comparing the SHA-256 when
 * one is pinned. Install unpacks with libarchive through descriptor-relative calls that refuse
 * paths, hard links and symlinks leaving the folder, re-checks links below the folder it keeps,
 * and renames it into place.
 */
#include "cdp/managed_browser.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

// The process environment, passed unchanged to the browser the start test spawns.
extern char** environ;

namespace qp::cdp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutableName = "chrome";
// What a working browser prints for about:blank with --dump-dom; the start test compares its
// trimmed output with this text.
constexpr std::string_view kEmptyDocument = "<html><head></head><body></body></html>";
constexpr std::string_view kHostsVariable = "QUIREPRINT_BROWSER_HOSTS";
constexpr std::string_view kDigestVariable = "QUIREPRINT_BROWSER_SHA256";

// The pinned build is about 170 MB packed and 500 MB unpacked; the limits
// only stop a hostile or broken host from filling the disk.
constexpr curl_off_t kMaxArchiveBytes = curl_off_t(1) << 30;
// Cap on the bytes written for all files of one archive together, and on any single write offset.
constexpr int64_t kMaxUnpackedBytes = int64_t(4) << 30;
// Cap on the number of entries, checked in UnpackArchive before each entry is unpacked.
constexpr int kMaxEntries = 200'000;
// A host that stops sending for this long is given up.
constexpr long kStallSeconds = 60;
// Time allowed for the connect phase of each host.
constexpr long kConnectSeconds = 30;
// The start test's output is a few dozen bytes; anything longer is wrong.
constexpr size_t kMaxStartTestOutput = 64 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// The install folder is named after the revision, so different revisions sit side by side; the
// lock, download and unpack names all derive from it.
std::string DirName() { return "chromium-" + std::to_string(kManagedBrowserRevision); }

// Owns one descriptor, closing it on destruction or reset; moving transfers it, and a negative
// value means none, so early returns close what was opened.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes a file or folder tree when it goes out of scope, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// ---- archive unpacking ----

// The components of an archive path, "." and empty ones dropped; nullopt for
// a path that may not be unpacked.
std::optional<std::vector<std::string>> SafeComponents(std::string_view path) {
  // An empty or absolute path is refused outright, and so is any ".." component, even where it
  // would stay inside as in "a/../b", so the result never needs resolving. "./a//b/" gives {a, b},
  // and "." gives an empty list, meaning the folder itself.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Whether a symlink at `parent` (components below the root) with `target`
// stays inside the root when resolved lexically. Writes through symlinks are
// refused separately, so lexical resolution is the whole story.
bool SymlinkStaysInside(const std::vector<std::string>& parent, std::string_view target) {
  // Counts depth from the link's folder: each name goes one level down and each ".." one up,
  // failing as soon as it would go above the root. A link in a/b with target ../../c ends at depth
  // 1 and passes; ../../../c reaches -1 and fails.
  if (target.empty() || target.front() == '/') return false;
  int64_t depth = int64_t(parent.size());
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Whether the symlink in folder `at` (components below `root`) with `target`
// still leads to a place inside `root` when every link on the way is followed
// as the kernel would follow it: a link to "." followed by ".." leaves the
// folder although each of the two stays inside when read alone. A chain
// longer than the kernel would follow counts as leaving.
bool LinkResolvesInside(const fs::path& root, std::vector<std::string> at, std::string_view target) {
  // Walks the target one component at a time against the real tree, splicing each link's own
  // target in front of the remaining components. Example: in folder a, with link l pointing to
  // ".", the target "l/../.." counts lexically as down, up, up and passes, but here l expands to
  // "." and stays in a, the first ".." reaches the root and the second fails.
  constexpr int kMaxHops = 40;
  constexpr size_t kMaxSteps = 100'000;
  std::deque<std::string> pending;
  auto push_front = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) parts.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  if (target.empty() || target.front() == '/') return false;
  push_front(target);
  int hops = 0;
  // kMaxSteps bounds the total work and kMaxHops the number of links followed, so a cycle of links
  // fails instead of looping.
  for (size_t steps = 0; !pending.empty(); ++steps) {
    if (steps > kMaxSteps) return false;
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // A ".." above the root leaves the folder.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& p : at) here /= p;
    here /= part;
    std::error_code ec;
    // symlink_status does not follow the final link, so a link is caught here and expanded rather
    // than entered; a name that does not exist is simply appended and the walk goes on.
    if (fs::is_symlink(fs::symlink_status(here, ec))) {
      fs::path next = fs::read_symlink(here, ec);
      if (ec || ++hops > kMaxHops) return false;
      std::string text = next.string();
      // An absolute link met along the way also counts as leaving.
      if (text.empty() || text.front() == '/') return false;
      push_front(text);
      continue;
    }
    at.push_back(std::move(part));
  }
  return true;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

// Opens the folder named by parts[0, count) below `root`, creating missing
// folders when asked. O_NOFOLLOW on every step: nothing is ever written
// through a symlink, whatever the archive put there earlier.
Result<UniqueFd> OpenFolder(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  // Starts from a duplicate of root, so the returned descriptor can be closed without closing the
  // caller's root.
  UniqueFd fd(::dup(root));
  if (!fd) return Error("cannot open folder: " + ErrnoText(errno));
  for (size_t i = 0; i < count; ++i) {
    // An existing entry is accepted here; openat then refuses it with O_NOFOLLOW if it is a
    // symlink and with O_DIRECTORY if it is not a folder.
    if (create && ::mkdirat(fd.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return Error("cannot create folder " + Quote(parts[i]) + ": " + ErrnoText(errno));
    }
    int next = ::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      std::vector<std::string> upto(parts.begin(), parts.begin() + long(i) + 1);
      return Error("cannot open folder " + Quote(Joined(upto)) + ": " + ErrnoText(errno));
    }
    fd.reset(next);
  }
  return fd;
}

// Makes room for a new file, symlink or link called `name`.
Result<void> ClearName(int parent, const std::string& name) {
  // Removes an existing file or link of that name so a later entry replaces an earlier one; a
  // missing name is fine, and a folder of that name makes it fail because no AT_REMOVEDIR is
  // given.
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Error("cannot replace " + Quote(name) + ": " + ErrnoText(errno));
  }
  return {};
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes each data block at the offset libarchive reports, so holes in sparse entries are skipped,
// and adds its size to a total shared across the whole archive; the total and the offset are
// checked against kMaxUnpackedBytes before anything is written.
Result<void> WriteFileData(archive* a, int fd, int64_t& total) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Error(archive_error_string(a) ? archive_error_string(a) : "read error");
    total += int64_t(size);
    if (total > kMaxUnpackedBytes || offset < 0 || offset > kMaxUnpackedBytes) {
      return Error("archive unpacks to more than the size limit");
    }
    const char* p = static_cast<const char*>(buf);
    // pwrite may write less than asked; the loop continues from where it stopped, and EINTR
    // retries the same write.
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error("cannot write file: " + ErrnoText(errno));
      }
      p += n;
      size -= size_t(n);
      offset += n;
    }
  }
}

// Every entry name passes through SafeComponents and every file is created below a parent opened
// by OpenFolder, so nothing is written outside root or through a symlink.
Result<void> UnpackEntry(archive* a, archive_entry* entry, int root, int64_t& total) {
  const char* raw = archive_entry_pathname(entry);
  // Falls back to the UTF-8 form of the name when the other form is not available.
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  if (raw == nullptr) return Error("archive entry without a readable name");
  std::string name = raw;
  std::optional<std::vector<std::string>> parts = SafeComponents(name);
  if (!parts) return Error("refusing archive entry " + Quote(name) + ": path leaves the folder");
  // An entry naming only "." or "./" is the folder itself, which exists already.
  if (parts->empty()) return {};  // the folder itself
  const std::string& leaf = parts->back();

  Result<UniqueFd> parent = OpenFolder(root, *parts, parts->size() - 1, /*create=*/true);
  if (!parent) return parent.error();
  int dir = parent->get();

  // A hard link must name a regular file already unpacked from this archive; fstatat without
  // following links refuses targets that are symlinks, folders or missing.
  if (const char* link = archive_entry_hardlink(entry)) {
    std::optional<std::vector<std::string>> source = SafeComponents(link);
    if (!source || source->empty()) {
      return Error("refusing archive entry " + Quote(name) + ": link target leaves the folder");
    }
    Result<UniqueFd> source_dir = OpenFolder(root, *source, source->size() - 1, /*create=*/false);
    if (!source_dir) return source_dir.error();
    struct stat st {};
    if (::fstatat(source_dir->get(), source->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return Error("refusing archive entry " + Quote(name) + ": link target is not an unpacked file");
    }
    if (auto r = ClearName(dir, leaf); !r) return r;
    if (::linkat(source_dir->get(), source->back().c_str(), dir, leaf.c_str(), 0) != 0) {
      return Error("cannot link " + Quote(name) + ": " + ErrnoText(errno));
    }
    return {};
  }

  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
      // An existing entry under that name is accepted only if it is a real folder, not a link or a
      // file.
      if (::mkdirat(dir, leaf.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          return Error("cannot create folder " + Quote(name) + ": " + ErrnoText(errno == 0 ? EEXIST : errno));
        }
      }
      return {};
    }
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      std::vector<std::string> at(parts->begin(), parts->end() - 1);
      // The link is checked lexically against the folder it is created in; CheckLinksInside
      // repeats the check with real resolution once the whole archive is unpacked.
      if (target == nullptr || !SymlinkStaysInside(at, target)) {
        return Error("refusing archive entry " + Quote(name) + ": symlink points outside the folder");
      }
      if (auto r = ClearName(dir, leaf); !r) return r;
      if (::symlinkat(target, dir, leaf.c_str()) != 0) {
        return Error("cannot create symlink " + Quote(name) + ": " + ErrnoText(errno));
      }
      return {};
    }
    case AE_IFREG: {
      if (auto r = ClearName(dir, leaf); !r) return r;
      // After ClearName, O_EXCL and O_NOFOLLOW make this create a fresh file rather than open
      // anything already there; mode 0600 keeps it private until fchmod sets the final bits.
      UniqueFd fd(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return Error("cannot create file " + Quote(name) + ": " + ErrnoText(errno));
      if (auto r = WriteFileData(a, fd.get(), total); !r) {
        return Error("cannot unpack " + Quote(name) + ": " + r.error().text());
      }
      // Extends the file to its declared size when that size is within the limit: a 1000-byte
      // entry whose data blocks end at 800 gets 200 zero bytes at its end.
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
          archive_entry_size(entry) <= kMaxUnpackedBytes) {
        // Sparse files may end in a hole that no data block covers.
        if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0) {
          return Error("cannot write file " + Quote(name) + ": " + ErrnoText(errno));
        }
      }
      // Executable bits matter; set-id bits and write access for others do not.
      mode_t mode = (archive_entry_perm(entry) & 0755) | 0400;
      // Example: 04775 becomes 0755 and 0644 stays 0644, while 0000 becomes 0400 so the owner can
      // always read the file.
      if (::fchmod(fd.get(), mode) != 0) {
        return Error("cannot set permissions of " + Quote(name) + ": " + ErrnoText(errno));
      }
      return {};
    }
    default:
      // Devices, pipes, sockets and other special entries are refused.
      return Error("refusing archive entry " + Quote(name) + ": not a file, folder or link");
  }
}

// ---- downloading ----

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// The protocol a download URL may use: "https", or "http" for a loopback
// host; an error for anything else.
Result<std::string> AllowedProtocol(const std::string& url) {
  // libcurl's own URL parser reads the scheme and host, so they are read the same way the download
  // will read them.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(std::string("invalid URL: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? ToLower(scheme) : "";
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  // The returned name is passed to CURLOPT_PROTOCOLS_STR, limiting the first request to that one
  // protocol.
  if (s == "https") return s;
  if (s == "http" && IsLoopbackHost(h)) return s;
  if (s == "http") return Error("refusing plain http download from a host that is not loopback");
  return Error("refusing download with scheme " + Quote(s));
}

// State shared by the write and progress callbacks through their user pointer: the file, the
// running hash and byte count, and the last progress step printed.
struct Download {
  int fd = -1;
  Sha256 digest;
  curl_off_t written = 0;
  std::ostream* progress = nullptr;
  int last_step = -1;
  bool write_failed = false;
};

// Writes the whole chunk before hashing it, so the digest covers exactly the bytes in the file;
// returning 0 on a write error makes libcurl abort the transfer, and write_failed tells the caller
// which side failed.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t n = size * count;
  const char* p = data;
  size_t left = n;
  while (left > 0) {
    ssize_t w = ::write(d->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      d->write_failed = true;
      return 0;
    }
    p += w;
    left -= size_t(w);
  }
  d->digest.Update(data, n);
  d->written += curl_off_t(n);
  return n;
}

constexpr int kPercentStep = 10;
constexpr curl_off_t kUnknownSizeStep = curl_off_t(10) << 20;

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  if (total > 0) {
    // Prints each tenth of the way once: with total 200 MB, now 45 MB gives 22% and step 2,
    // printed as 20% the first time it is reached. Without a known size it prints at each new 10
    // MB instead.
    int step = int(now * 100 / total) / kPercentStep;
    if (step > d->last_step) {
      d->last_step = step;
      *d->progress << "Downloading browser: " << step * kPercentStep << "%\n" << std::flush;
    }
  } else if (now > 0) {
    int step = int(now / kUnknownSizeStep);
    if (step > d->last_step) {
      d->last_step = step;
      *d->progress << "Downloading browser: " << (now >> 20) << " MB\n" << std::flush;
    }
  }
  return 0;
}

void InitCurlOnce() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it a single time per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Fetches `url` into the open file `fd`; the digest of what was written
// goes to `digest_hex`.
// `protocol` is the one AllowedProtocol gave for `url`.
Result<void> DownloadTo(const std::string& url, const std::string& protocol, int fd, std::ostream& progress,
                        std::string& digest_hex) {
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("cannot start HTTP client");
  Download d;
  d.fd = fd;
  d.progress = &progress;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The first request is held to the checked protocol and redirects may only go to https, so a
  // loopback http URL cannot redirect to plain http elsewhere.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocol.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Makes an HTTP error status fail the transfer instead of saving the error page as the archive.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // Fewer than 1 byte per second for kStallSeconds ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, kMaxArchiveBytes);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  CURLcode rc = curl_easy_perform(c);
  // write_failed is tested before the curl result, because a failed write makes the transfer fail
  // with a less specific error.
  if (d.write_failed) return Error("cannot write the archive: " + ErrnoText(errno));
  if (rc != CURLE_OK) return Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  if (d.written > kMaxArchiveBytes) return Error("archive larger than the size limit");
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 is accepted; with redirects followed this is the status of the final response.
  if (status != 200) return Error("unexpected HTTP status " + std::to_string(status));
  digest_hex = d.digest.FinishHex();
  return {};
}

// ---- the cache folder ----

std::vector<std::string> SplitList(std::string_view text) {
  // Splits on commas and white space and drops empty items: "a, b,,c" gives a, b and c.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ',' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string EnvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// The cache folder runs what it holds, so nobody else may be able to write
// into it.
Result<void> PrepareCacheDir(const std::string& dir) {
  // stat follows a symlink to the folder, so the checks apply to what it points at: a folder owned
  // by the effective user and not writable by others.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create " + dir + ": " + ec.message());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error("cannot read " + dir + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return Error(dir + " belongs to another user");
  if ((st.st_mode & S_IWOTH) != 0) return Error(dir + " is writable by other users");
  return {};
}

// Temporary files and folders of a process that died while downloading;
// only called with the lock held, so none of them is in use.
void RemoveLeftovers(const std::string& dir) {
  // Matches only this revision's two temporary prefixes, so the install folder and its lock file
  // stay; removal errors are ignored.
  std::error_code ec;
  const std::string download_prefix = DirName() + ".download-";
  const std::string unpack_prefix = DirName() + ".unpack-";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(download_prefix, 0) == 0 || name.rfind(unpack_prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(e.path(), ignored);
    }
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A SHA-256 digest in hex is 64 digits; the caller has already lowered its case.
bool ValidDigest(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Every symlink below `folder` must lead to a place inside it. The unpacker
// checks links against the folder it unpacks into, but a dropped top folder
// moves the boundary one level down, and only the final folder is run from.
// `shown_as` prefixes the names in errors, so that they read as in the archive.
Result<void> CheckLinksInside(const fs::path& folder, const std::string& shown_as) {
  // recursive_directory_iterator does not enter linked folders by default, so the walk stays
  // inside; each link found is checked with LinkResolvesInside from the folder that holds it.
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return Error("cannot read " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Error("cannot read " + folder.string() + ": " + ec.message());
    if (!it->is_symlink(ec)) continue;
    fs::path relative = it->path().lexically_relative(folder);
    std::vector<std::string> at;
    for (const auto& part : relative.parent_path()) at.push_back(part.string());
    fs::path target = fs::read_symlink(it->path(), ec);
    if (ec || !LinkResolvesInside(folder, at, target.string())) {
      return Error("refusing archive entry " + Quote(shown_as + relative.string()) +
                   ": symlink points outside the folder");
    }
  }
  return {};
}

// Unpacks `archive` next to `target` and renames the result into place.
Result<void> Install(const std::string& archive, const std::string& cache, const std::string& target,
                     std::ostream& progress) {
  // The staging folder lies inside the cache so the final rename stays on one file system, and its
  // name carries the unpack prefix that RemoveLeftovers clears after a crash.
  std::string staging = cache + "/" + DirName() + ".unpack-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    return Error("cannot create a temporary folder in " + cache + ": " + ErrnoText(errno));
  }
  // Removes staging and whatever is left in it on every return, including after the content folder
  // has been renamed away.
  RemoveOnExit cleanup(staging);
  progress << "Unpacking browser to " << target << "\n" << std::flush;
  if (auto r = UnpackArchive(archive, staging); !r) return r;

  // The archive's top folder is dropped: when everything sits in one folder,
  // that folder becomes the target.
  std::string content = staging;
  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staging, ec)) top.push_back(e.path());
  std::string shown_as;
  // symlink_status keeps a top-level link from being taken as the folder. Example: an archive
  // holding only top/... installs top itself as the target, and error names read "top/...".
  if (top.size() == 1 && fs::is_directory(fs::symlink_status(top[0], ec))) {
    content = top[0].string();
    shown_as = top[0].filename().string() + "/";
  }
  if (auto r = CheckLinksInside(content, shown_as); !r) return r;

  if (!IsExecutableFile(content + "/" + std::string(kExecutableName))) {
    return Error("archive holds no executable " + Quote(kExecutableName));
  }
  // Any old target is removed first, because rename cannot replace a non-empty folder.
  fs::remove_all(target, ec);
  if (::rename(content.c_str(), target.c_str()) != 0) {
    return Error("cannot move the browser to " + target + ": " + ErrnoText(errno));
  }
  return {};
}

}  // namespace

// The same archive path for the pinned revision on three hosts, tried in this order.
const std::vector<std::string>& DefaultBrowserHosts() {
  static const std::vector<std::string> hosts = [] {
    const std::string path = "/Linux_x64/" + std::to_string(kManagedBrowserRevision) + "/chrome-linux.zip";
    return std::vector<std::string>{
        "https://storage.googleapis.com/chromium-browser-snapshots" + path,
        "https://registry.npmmirror.com/-/binary/chromium-browser-snapshots" + path,
        "https://commondatastorage.googleapis.com/chromium-browser-snapshots" + path,
    };
  }();
  return hosts;
}

// HOME wins; without it the passwd entry of the effective user supplies the home folder.
Result<std::string> DefaultBrowserCacheDir() {
  std::string home = EnvText("HOME");
  if (home.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r can return 0 with found null when no entry exists, so both are checked.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return Error("cannot find the home folder");
  return home + "/.cache/quireprint";
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // O_NOFOLLOW refuses a symlink at the lock path; the file's only use is as the object flock
  // locks.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error("cannot open lock file " + path + ": " + ErrnoText(errno));
  // Blocks until no other process holds the lock; a signal interrupting the wait just retries it.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Error("cannot lock " + path + ": " + ErrnoText(err));
  }
  return FileLock(fd);
}

Result<void> UnpackArchive(const std::string& archive_path, const std::string& dest) {
  // Every entry is created relative to this descriptor through OpenFolder and openat.
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Error("cannot open " + dest + ": " + ErrnoText(errno));
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Error("out of memory");
  // Only the formats a browser build comes in: fewer parsers, fewer surprises.
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Error(std::string("cannot read archive: ") + archive_error_string(a.get()));
  }
  int64_t total = 0;
  int entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are accepted; only worse results stop unpacking.
    if (r < ARCHIVE_WARN) return Error(std::string("cannot read archive: ") + archive_error_string(a.get()));
    if (++entries > kMaxEntries) return Error("archive has too many entries");
    if (auto u = UnpackEntry(a.get(), entry, root.get(), total); !u) return u;
  }
  // An archive with no entries is an error rather than an empty install.
  if (entries == 0) return Error("archive is empty");
  return {};
}

bool PassesStartTest(const std::string& executable, std::chrono::milliseconds timeout) {
  std::error_code ec;
  // Each run gets a fresh profile folder that is removed on return, so the test never uses an
  // existing profile.
  std::string profile = (fs::temp_directory_path(ec) / "quireprint-start-XXXXXX").string();
  if (ec || ::mkdtemp(profile.data()) == nullptr) return false;
  RemoveOnExit cleanup(profile);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as the stdout that dup2 sets up below.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  std::string profile_switch = "--user-data-dir=" + profile;
  std::vector<std::string> args = {executable,     "--headless", "--no-sandbox", "--disable-gpu",
                                   profile_switch, "--dump-dom", "about:blank"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // stdin and stderr go to /dev/null; only stdout feeds the pipe.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a hung browser is ended with all its helpers.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group id 0 makes the child leader of a new group whose id is its pid, which is why kill(-pid)
  // reaches every process in it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed so the read sees end of file once the browser and its helpers
  // have exited.
  write_end.reset();
  if (rc != 0) return false;

  std::string output;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // Waits at most one second per poll and recomputes the time left each turn.
    int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buf, size_t(got));
    if (output.size() > kMaxStartTestOutput) break;
  }
  // A timed-out or overlong run is killed first so that waitpid does not wait on it.
  if (timed_out || output.size() > kMaxStartTestOutput) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Helpers that outlived the browser have nothing more to do.
  ::kill(-pid, SIGKILL);
  // Passing needs the exact empty document, after trimming white space, within the timeout.
  return !timed_out && TrimSpace(output) == kEmptyDocument;
}

Result<std::string> FetchManagedBrowser(const ManagedBrowserOptions& options) {
  // For both the host list and the digest, options come first, then the environment variable, then
  // the built-in default.
  std::ostream& progress = options.progress ? *options.progress : std::cout;
  std::vector<std::string> hosts = options.hosts;
  if (hosts.empty()) hosts = SplitList(EnvText(kHostsVariable));
  if (hosts.empty()) hosts = DefaultBrowserHosts();
  std::string digest = options.sha256.empty() ? EnvText(kDigestVariable) : options.sha256;
  // An empty digest after trimming means none is pinned and the download goes unchecked; any other
  // value must be 64 hex digits.
  digest = ToLower(TrimSpace(digest));
  if (!digest.empty() && !ValidDigest(digest)) {
    return Error("invalid browser archive digest " + Quote(digest) + ": want 64 hexadecimal digits");
  }

  std::string cache = options.cache_dir;
  if (cache.empty()) {
    Result<std::string> dir = DefaultBrowserCacheDir();
    if (!dir) return Error::Wrapping("failed to prepare browser cache: " + dir.error().text(), dir.error());
    cache = *dir;
  }
  if (auto r = PrepareCacheDir(cache); !r) {
    return Error::Wrapping("failed to prepare browser cache: " + r.error().text(), r.error());
  }
  const std::string target = cache + "/" + DirName();
  const std::string executable = target + "/" + std::string(kExecutableName);

  // The lock serialises processes sharing the cache, so one at a time checks, downloads or
  // installs this revision, and leftovers can be removed because no other holder is writing them.
  Result<FileLock> lock = FileLock::Acquire(target + ".lock");
  if (!lock) return Error::Wrapping("failed to prepare browser cache: " + lock.error().text(), lock.error());
  RemoveLeftovers(cache);

  std::error_code ec;
  // symlink_status counts even a dangling link as present; it then fails the start test and is
  // removed like a broken copy.
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (PassesStartTest(executable, options.start_test_timeout)) return executable;
    fs::remove_all(target, ec);
    if (ec) return Error("failed to remove broken browser copy " + target + ": " + ec.message());
  }

  std::string failures;
  // Collects each host's failure, joined with "; ", for the final error when no host succeeds.
  auto fail = [&failures](const std::string& url, const Error& e) {
    if (!failures.empty()) failures += "; ";
    failures += url + ": " + e.text();
  };
  for (const std::string& url : hosts) {
    // A URL with a refused scheme is skipped like a failed download rather than ending the fetch.
    Result<std::string> protocol = AllowedProtocol(url);
    if (!protocol) {
      fail(url, protocol.error());
      continue;
    }
    std::string archive = cache + "/" + DirName() + ".download-XXXXXX";
    UniqueFd fd(::mkstemp(archive.data()));
    // Failing to create the temporary file ends the fetch instead of moving on to the next host.
    if (!fd) return Error("failed to download browser: cannot create a file in " + cache + ": " + ErrnoText(errno));
    RemoveOnExit cleanup(archive);
    progress << "Downloading browser from " << url << "\n" << std::flush;
    std::string got;
    Result<void> r = DownloadTo(url, *protocol, fd.get(), progress, got);
    // The digest was computed while the file was written, so the archive is not read back to check
    // it.
    if (r && !digest.empty() && got != digest) {
      r = Error("archive digest " + got + " does not match the expected " + digest);
    }
    if (!r) {
      fail(url, r.error());
      continue;
    }
    // The descriptor is closed before Install opens the archive by name; cleanup still removes the
    // file when this iteration ends.
    fd.reset();
    // An unpack failure ends the fetch without trying the remaining hosts.
    if (auto installed = Install(archive, cache, target, progress); !installed) {
      return Error::Wrapping("failed to unpack browser: " + installed.error().text(), installed.error());
    }
    if (digest.empty()) {
      // The copy will be run; say so where an operator looks, with the
      // digest to pin once the archive is known to be good.
      log::Warn().Str("path", executable).Str("sha256", got).Str("url", url).Msg(
          "Browser archive not checked, no digest pinned in " + std::string(kDigestVariable));
    }
    return executable;
  }
  return Error("failed to download browser: " + failures);
}

}  // namespace qp::cdp
