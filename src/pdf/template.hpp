// TemplateBuilder: wraps a document body into a complete HTML document.
//
// It owns the base template (HTML documents) and the table template (table
// documents), parsed once at construction from a templates folder. The
// built-in styles are read afresh for every document; the icons sheet is
// parsed once and again whenever its file on disk changes, so edits on disk
// take effect without a restart. Each folder is either a folder on disk or
// the built-in copy compiled into the library: a disk folder that holds the
// probe file replaces the built-in folder as a whole.
//
// Each HTML document carries only the part of the icons sheet it uses (see
// IconSheet): most documents use no icon and skip its quarter megabyte.
//
// Safe to use from any number of threads: the templates are read-only, the
// parsed icons sheet is swapped under a lock.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "locale/formatter.hpp"
#include "pdf/icon_sheet.hpp"
#include "pdf/records.hpp"
#include "pdf/template_engine.hpp"

namespace qp::pdf {

// The values handed to the base template.
struct TemplateData {
  std::string Locale;
  std::string Content;  // trusted: already sanitized
  HeaderConfig Header;
  FooterConfig Footer;
  std::string EmbeddedCSS;  // trusted: built-in styles and icons
  std::string CSS;          // trusted: checked by ValidateCSS
  locale::PaginationLabels Labels;
};

// The values handed to the table template.
struct TableTemplateData {
  std::string Locale;
  std::string TableHTML;  // trusted
  HeaderConfig Header;
  FooterConfig Footer;
  locale::PaginationLabels Labels;
  std::string PageCSS;
  std::string CSS;  // trusted
};

// A folder to read template files from: on disk, or built in.
struct TemplateFolder {
  std::string disk_path;      // empty for the built-in folder
  std::string embedded_name;  // "templates" or "assets"

  bool embedded() const { return disk_path.empty(); }
  // Reads `file` whole. Error text like "open <path>: no such file or directory".
  Result<std::string> Read(std::string_view file) const;
};

// The disk folder when `probe` exists in it, else the built-in folder.
TemplateFolder dirOrEmbedded(const std::string& disk, std::string_view probe, std::string_view embedded);

// How much of the icons sheet an HTML document carries. kWhole is the
// reference the trimmed documents are compared with.
enum class IconSheetUse { kWhatTheDocumentUses, kWhole };

class TemplateBuilder {
 public:
  // Errors: "failed to parse base template: %w", "failed to parse table template: %w".
  static Result<std::shared_ptr<const TemplateBuilder>> New(
      const std::string& templates_dir, const std::string& assets_dir,
      IconSheetUse icons = IconSheetUse::kWhatTheDocumentUses);

  // Error: "failed to read css: %w", "failed to execute base template: %w".
  Result<std::string> BuildHTML(TemplateData data) const;
  // Error: "failed to execute table template: %w".
  Result<std::string> BuildTableHTML(const TableTemplateData& data) const;

  const TemplateFolder& templates() const { return templates_; }
  const TemplateFolder& assets() const { return assets_; }

 private:
  TemplateBuilder(Template base, Template table, TemplateFolder templates, TemplateFolder assets, IconSheetUse icons);

  // The parsed icons sheet, or null when it cannot be read.
  std::shared_ptr<const IconSheet> iconSheet() const;

  // What tells one version of a file on disk from the next.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileStamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };

  Template baseTemplate_;
  Template tableTemplate_;
  TemplateFolder templates_;
  TemplateFolder assets_;
  IconSheetUse iconUse_;
  mutable std::mutex sheetMu_;  // guards the two below
  mutable std::optional<FileStamp> sheetStamp_;
  mutable std::shared_ptr<const IconSheet> diskSheet_;
};

inline Result<std::shared_ptr<const TemplateBuilder>> NewTemplateBuilder(const std::string& templates_dir,
                                                                         const std::string& assets_dir) {
  return TemplateBuilder::New(templates_dir, assets_dir);
}

// Fills the {{ .Header.Title }} style placeholders of a document body with
// HTML-escaped values. Inserted values are never searched again.
std::string fillPlaceholders(std::string_view content, const TemplateData& data);

}  // namespace qp::pdf
