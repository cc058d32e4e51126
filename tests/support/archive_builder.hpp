// Writes small zip and tar archives for the tests of the browser download,
// hostile ones included: the writer stores paths exactly as given.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qp::testing {

struct ArchiveItem {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = File;
  // File contents, or the target of a link.
  std::string data;
  int mode = 0644;
};

enum class ArchiveFormat { Zip, TarGz };

inline void WriteArchive(const std::string& file, const std::vector<ArchiveItem>& items, ArchiveFormat format) {
  archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) {
    std::string err = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error("cannot write " + file + ": " + err);
  }
  for (const ArchiveItem& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_perm(e, item.mode);
    switch (item.kind) {
      case ArchiveItem::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, la_int64_t(item.data.size()));
        break;
      case ArchiveItem::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveItem::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.data.c_str());
        break;
      case ArchiveItem::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.data.c_str());
        break;
      case ArchiveItem::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, e) < ARCHIVE_WARN) {
      std::string err = archive_error_string(a);
      archive_entry_free(e);
      archive_write_free(a);
      throw std::runtime_error("cannot add " + item.path + ": " + err);
    }
    if (item.kind == ArchiveItem::File && !item.data.empty()) {
      archive_write_data(a, item.data.data(), item.data.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A shell script that answers the browser start test like a working browser.
inline constexpr const char* kWorkingBrowserScript =
    "#!/bin/sh\necho '<html><head></head><body></body></html>'\n";

// The archive layout of a browser build: one top folder holding "chrome".
inline std::vector<ArchiveItem> FakeBrowserBuild(const std::string& script = kWorkingBrowserScript) {
  return {
      {"chrome-linux/", ArchiveItem::Dir, "", 0755},
      {"chrome-linux/chrome", ArchiveItem::File, script, 0755},
      {"chrome-linux/locales/", ArchiveItem::Dir, "", 0755},
      {"chrome-linux/locales/en-US.pak", ArchiveItem::File, "pak", 0644},
  };
}

}  // namespace qp::testing
