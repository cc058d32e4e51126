// The image replacement table: URLs that documents refer to, mapped to data
// URLs of images kept locally, stored in one JSON file that the command-line
// generator writes and a running service reads.
//
// The file is one JSON object of strings, for example
//   {
//     "https://example.com/logo.png": "data:image/png;base64,iVBORw0KGgo..."
//   }
// An empty file, one of white space only, and the value null all stand for an
// empty table. The store writes it with two-space indentation, keys in byte
// order, "<", ">" and "&" as \u003c, \u003e and \u0026, and no line feed at
// the end. A new file gets the permission bits 0644.
//
// Readers and writers in different processes meet only through the file:
//   - Writes replace the file atomically (a temporary file in the same
//     folder, flushed, renamed over it), so a reader never sees half a file.
//   - AddImage and RemoveImage hold an exclusive lock on "<file>.lock" while
//     they read the current file, change it and write it back, so writers
//     that follow each other never drop each other's entries.
//   - GetReplacements reloads when the file's identity, size, or modification
//     or status change time (in nanoseconds) differs from the version it last
//     read. A file
//     changed so recently that a second change could share its timestamp is
//     compared by content on the following calls, until its timestamp has
//     aged past the file system's clock granularity.
//   - A reload replaces the table as a whole, so entries removed from the
//     file disappear here too. A file that fails to read or decode keeps the
//     last good table, and is logged at warn once per version of the file.
//
// Thread safety: every method may be called from any number of threads.
// Readers share a reader/writer lock held only to copy a pointer; disk reads
// and decoding happen outside it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.hpp"

namespace qp::config {

// URL -> data URL.
using ImageReplacements = std::map<std::string, std::string>;

// Image files larger than this are refused: every document reads the table.
inline constexpr std::size_t kMaxImageFileSize = 20u << 20;

class ImageStore {
 public:
  // A store for the file at `path` (used as given), with an empty table.
  // Nothing is read until Load, GetReplacements or a change.
  explicit ImageStore(std::string path);

  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file now. A missing file is an error that wraps ErrNotExist()
  // (base/file.hpp); other errors are the read error ("open <path>:
  // permission denied") or the decoding error ("malformed JSON: ...",
  // "wrong JSON type for [\"u\"]: expected string, found number"). On error
  // the table is unchanged.
  Result<void> Load();

  // The current table, reloaded first if the file changed. The snapshot is
  // immutable and stays valid for as long as the caller holds it.
  std::shared_ptr<const ImageReplacements> GetReplacements();

  // Reads the image file, sniffs its content type from its first 512 bytes
  // (kept as sniffed, parameters included: "image/png",
  // "text/xml; charset=utf-8", "application/octet-stream"), and stores
  // "data:<type>;base64,<bytes>" under `url` exactly as given, replacing
  // any previous value; then writes the file.
  // Errors: "failed to read file: %w" (the file is missing or unreadable,
  // "not a regular file: <file>", "image file too large: <file> (limit
  // 20 MiB)"), and those of writing.
  Result<void> AddImage(const std::string& url, const std::string& file);

  // Removes `url` and writes the file, also when `url` was not stored.
  //
  // Both writers start from the file as it is at that moment, not from this
  // store's copy, and fail with the decoding error instead of overwriting a
  // file that does not decode. Writing errors name the file or its lock
  // file: "open <path>.lock: not a directory", "rename <path>: ...".
  Result<void> RemoveImage(const std::string& url);

 private:
  // What identifies one version of the file without reading it.
  struct Version {
    bool known = false;  // false until a file was read or written
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_sec = 0, mtime_nsec = 0;
    // Changes on every write and cannot be set back, unlike the mtime.
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const Version&) const = default;
  };

  static Version versionOf(const struct stat& st);
  // Modified so recently that another change may yet carry the same timestamp.
  static bool isRecent(const Version& v);

  // These run with update_mu_ held. `fresh` tells whether load examined a
  // version of the file it had not examined before.
  Result<void> load(bool* fresh);
  void reload();
  template <class Change>
  Result<void> save(Change change);

  const std::string path_;

  // Serialises loads and writes within this process.
  std::mutex update_mu_;
  std::string last_logged_;  // the last reload failure logged; under update_mu_

  // Guards the fields below it.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ImageReplacements> table_;
  // The version of the file last examined and a hash of its content, which
  // tells apart two versions that look alike. It may be a version that
  // failed to decode: seen_error_ then holds the failure, and table_ still
  // the last good table.
  Version seen_;
  std::size_t seen_hash_ = 0;
  std::optional<Error> seen_error_;
  // seen_ was modified so recently that a later change may carry the same
  // timestamp: compare the content again on the next look.
  bool recheck_ = false;
};

// Resolves `name` with ResolveConfigPath and loads the file. A missing file
// gives an empty store; any other failure is returned and no store is made.
Result<std::shared_ptr<ImageStore>> NewImageStore(const std::string& name);

}  // namespace qp::config
