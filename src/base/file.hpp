// Reading and writing whole files.
//
// Errors name the operation and the path, followed by the system's reason in
// lower case: "open pdf_defaults.json: no such file or directory",
// "read out: is a directory", "rename image_replacements.json: permission denied".
// An error whose reason is a missing file wraps ErrNotExist(), so callers can
// tell a missing file from an unreadable one with Is() instead of its text.
//
// WriteFileAtomic never leaves a partly written file behind: the data goes to
// a temporary file in the target's folder, is flushed to disk, and is renamed
// over the target. A reader sees either the old or the new file, and a crash
// keeps one of them whole.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qp {

// strerror(err) with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int err);

// The sentinel wrapped by errors about a file that does not exist (ENOENT):
// "file does not exist".
const Error& ErrNotExist();

// "<op> <path>: <reason>"; for ENOENT it wraps ErrNotExist().
Error FileError(std::string_view op, const std::string& path, int err);

// The whole file. When `st` is given it receives the status of the file that
// was read (taken from the open descriptor, so it describes the same file
// even when the path is replaced meanwhile).
Result<std::string> ReadFile(const std::string& path, struct stat* st = nullptr);

// Replaces `path` with `data`. A new file gets `mode` less the umask; a file
// that exists keeps its permission bits, and its owner where the process may
// set it. When `path` is a symbolic link, the file it leads
// to is replaced, not the link. When `written` is given it receives the
// status of the new file as it was renamed into place.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                             struct stat* written = nullptr);

}  // namespace qp
