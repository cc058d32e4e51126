#include "config/image_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/json_decode.hpp"
#include "base/log.hpp"
#include "base/sniff.hpp"
#include "base/text.hpp"
#include "config/resolver.hpp"

namespace qp::config {

namespace {

// File systems stamp modification times with a coarse clock (a few
// milliseconds on most, whole seconds or two on some). A file modified less
// than this long ago may be changed again without its timestamp moving.
constexpr std::int64_t kTimestampGranularityNs = 2'000'000'000;

std::size_t ContentHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

Result<ImageReplacements> DecodeTable(std::string_view text) {
  ImageReplacements table;
  if (TrimSpace(text).empty()) return table;
  auto value = ParseWholeValue(text);
  if (!value) return value.error();
  JsonDecoder d;
  if (!DecodeJsonMap(d, *value, table)) return d.error();
  return table;
}

// The indented form of the system's JSON files, written straight from the
// sorted map rather than through a JSON value, which would copy every image.
std::string EncodeTable(const ImageReplacements& table) {
  if (table.empty()) return "{}";
  std::size_t size = 4;
  for (const auto& [url, uri] : table) size += url.size() + uri.size() + 10;
  std::string out;
  out.reserve(size + size / 16);
  out += "{";
  bool first = true;
  for (const auto& [url, uri] : table) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    AppendJsonString(out, url);
    out += ": ";
    AppendJsonString(out, uri);
  }
  out += "\n}";
  return out;
}

// Reads an image file for the table. Only regular files are read (a FIFO or
// device could block or never end), and only up to kMaxImageFileSize bytes.
Result<std::string> ReadImageFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileError("open", file, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return FileError("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + file);
  auto too_large = [&] { return Error("image file too large: " + file + " (limit 20 MiB)"); };
  if (st.st_size > static_cast<off_t>(kMaxImageFileSize)) return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", file, errno);
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (data.size() + static_cast<std::size_t>(n) > kMaxImageFileSize) return too_large();
    data.append(buf, static_cast<std::size_t>(n));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(data));
}

// Holds an exclusive lock on a lock file for as long as it lives.
class FileLock {
 public:
  static Result<std::unique_ptr<FileLock>> Acquire(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return FileError("open", path, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FileError("lock", path, err);
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

ImageStore::Version ImageStore::versionOf(const struct stat& st) {
  Version v;
  v.known = true;
  v.dev = static_cast<std::uint64_t>(st.st_dev);
  v.ino = static_cast<std::uint64_t>(st.st_ino);
  v.size = static_cast<std::int64_t>(st.st_size);
  v.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  v.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  v.ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  v.ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return v;
}

bool ImageStore::isRecent(const Version& v) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  std::int64_t mtime_ns = v.mtime_sec * 1'000'000'000 + v.mtime_nsec;
  // A timestamp in the future (a clock set back, a remote file system) is
  // as untrustworthy as a recent one.
  return now_ns - mtime_ns < kTimestampGranularityNs;
}

ImageStore::ImageStore(std::string path)
    : path_(std::move(path)), table_(std::make_shared<const ImageReplacements>()) {}

Result<void> ImageStore::Load() {
  std::lock_guard<std::mutex> update(update_mu_);
  bool fresh = false;
  return load(&fresh);
}

std::shared_ptr<const ImageReplacements> ImageStore::GetReplacements() {
  struct stat st;
  bool exists = ::stat(path_.c_str(), &st) == 0;
  bool changed = false;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // A file that is gone keeps the table: a missing file is never a newer one.
    if (!exists) return table_;
    changed = !(versionOf(st) == seen_);
    if (!changed && !recheck_) return table_;
  }
  std::unique_lock<std::mutex> update(update_mu_, std::defer_lock);
  if (changed) {
    update.lock();
  } else if (!update.try_lock()) {
    // Only a second look at an unchanged file; whoever holds the lock is
    // taking it or writing a newer one.
    std::shared_lock<std::shared_mutex> lock(mu_);
    return table_;
  }
  reload();
  std::shared_lock<std::shared_mutex> lock(mu_);
  return table_;
}

Result<void> ImageStore::AddImage(const std::string& url, const std::string& file) {
  auto bytes = ReadImageFile(file);
  if (!bytes) return Wrap("failed to read file", bytes.error());
  std::string_view type = SniffContentType(*bytes);
  std::string uri;
  uri.reserve(5 + type.size() + 8 + Base64EncodedLength(bytes->size()));
  uri.append("data:").append(type).append(";base64,").append(Base64Encode(*bytes));
  bytes->clear();
  bytes->shrink_to_fit();

  std::lock_guard<std::mutex> update(update_mu_);
  return save([&](ImageReplacements& table) { table.insert_or_assign(url, std::move(uri)); });
}

Result<void> ImageStore::RemoveImage(const std::string& url) {
  std::lock_guard<std::mutex> update(update_mu_);
  return save([&](ImageReplacements& table) { table.erase(url); });
}

Result<void> ImageStore::load(bool* fresh) {
  *fresh = false;
  struct stat st;
  auto text = ReadFile(path_, &st);
  if (!text) return text.error();
  Version version = versionOf(st);
  std::size_t hash = ContentHash(*text);
  bool recent = isRecent(version);
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (version == seen_ && hash == seen_hash_) {
      recheck_ = recent;
      if (seen_error_) return *seen_error_;
      return {};
    }
  }
  *fresh = true;
  auto table = DecodeTable(*text);
  text->clear();
  std::shared_ptr<const ImageReplacements> decoded;
  if (table) decoded = std::make_shared<const ImageReplacements>(std::move(*table));

  std::unique_lock<std::shared_mutex> lock(mu_);
  seen_ = version;
  seen_hash_ = hash;
  recheck_ = recent;
  if (!decoded) {
    seen_error_ = table.error();
    return table.error();
  }
  seen_error_.reset();
  table_ = std::move(decoded);
  return {};
}

void ImageStore::reload() {
  bool fresh = false;
  auto loaded = load(&fresh);
  if (loaded) {
    last_logged_.clear();
    return;
  }
  const Error& err = loaded.error();
  // The path vanished after it was looked at; the table stays, as for a
  // missing file.
  if (Is(err, ErrNotExist())) return;
  // Each broken version of the file, and each new read failure, is worth
  // one line; the same failure on every document is not.
  if (!fresh && err.text() == last_logged_) return;
  last_logged_ = err.text();
  log::Warn().Err(err).Str("path", path_).Msg("Failed to reload image replacements, keeping the previous table");
}

template <class Change>
Result<void> ImageStore::save(Change change) {
  auto lock = FileLock::Acquire(path_ + ".lock");
  if (!lock) return lock.error();

  // Start from the file as it is now, not from this store's copy: another
  // process may have added or removed entries since it was read.
  ImageReplacements table;
  auto text = ReadFile(path_);
  if (text) {
    auto current = DecodeTable(*text);
    // Writing over a file that does not decode would throw away whatever
    // it holds.
    if (!current) return current.error();
    table = std::move(*current);
  } else if (!Is(text.error(), ErrNotExist())) {
    return text.error();
  }
  change(table);

  std::string out = EncodeTable(table);
  struct stat st;
  auto written = WriteFileAtomic(path_, out, 0644, &st);
  if (!written) return written.error();

  auto installed = std::make_shared<const ImageReplacements>(std::move(table));
  Version version = versionOf(st);
  bool recent = isRecent(version);
  std::unique_lock<std::shared_mutex> guard(mu_);
  table_ = std::move(installed);
  seen_ = version;
  seen_hash_ = ContentHash(out);
  seen_error_.reset();
  recheck_ = recent;
  return {};
}

Result<std::shared_ptr<ImageStore>> NewImageStore(const std::string& name) {
  auto store = std::make_shared<ImageStore>(ResolveConfigPath(name));
  auto loaded = store->Load();
  if (!loaded && !Is(loaded.error(), ErrNotExist())) return loaded.error();
  return store;
}

}  // namespace qp::config
