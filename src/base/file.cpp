#include "base/file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

namespace qp {

namespace {

// Link hops before giving up, as the kernel does for path lookups.
constexpr int kMaxLinkHops = 40;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writing through `path` would reach. A dangling link resolves
// to the name it points at, which an ordinary write would create.
std::string FollowLinks(const std::string& path) {
  std::string cur = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return cur;
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
      cur = target;
    } else {
      cur = DirOf(cur) + "/" + target;
    }
  }
  return cur;
}

constexpr int kMaxTempAttempts = 100;

// Twelve hex digits that no other writer is likely to pick at the same time.
std::string RandomSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(::getpid()) << 40;
  x ^= counter.fetch_add(1, std::memory_order_relaxed) << 20;
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  x ^= static_cast<std::uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull;
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(x & 0xFFFFFFFFFFFFull));
  return buf;
}

void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const Error& ErrNotExist() {
  static const Error err = Error::Sentinel("file does not exist");
  return err;
}

Error FileError(std::string_view op, const std::string& path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  if (err == ENOENT) return Error::Wrapping(std::move(text), ErrNotExist());
  return Error(std::move(text));
}

Result<std::string> ReadFile(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  struct stat local;
  if (::fstat(fd, &local) != 0) {
    CloseKeepingErrno(fd);
    return FileError("stat", path, errno);
  }
  std::string data;
  if (S_ISREG(local.st_mode) && local.st_size > 0) data.reserve(static_cast<size_t>(local.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      return FileError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (st != nullptr) *st = local;
  return Result<std::string>(boost::system::in_place_value, std::move(data));
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, struct stat* written) {
  const std::string target = FollowLinks(path);
  struct stat old;
  bool replacing = ::stat(target.c_str(), &old) == 0;

  // Created with `mode` so that the umask applies to a new file, as it would
  // to an ordinary write.
  const std::string prefix = DirOf(target) + "/." + BaseOf(target) + ".tmp-";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = prefix + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : mode);
    if (fd < 0 && (errno != EEXIST || attempt == kMaxTempAttempts)) return FileError("open", path, errno);
  }
  auto fail = [&](std::string_view op) -> Result<void> {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return FileError(op, path, err);
  };

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod");
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only a privileged process can hand the file back; others leave it theirs.
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  if (::fsync(fd) != 0) return fail("sync");
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat");
  int to_close = fd;
  fd = -1;
  if (::close(to_close) != 0) return fail("close");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");

  // Make the rename itself durable; a failure here no longer loses data.
  int dir = ::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  if (written != nullptr) {
    // Renaming may touch the status change time; take the file's status as
    // it stands now, unless another writer has already replaced it.
    struct stat now;
    *written = ::stat(target.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino ? now : st;
  }
  return {};
}

}  // namespace qp
