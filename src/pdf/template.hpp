// TemplateBuilder: wraps a document body into a complete HTML document.
//
// It owns the base template (HTML documents) and the table template (table
// documents), parsed once at construction from a templates folder, and reads
// the built-in styles and the icons sheet afresh for every document, so edits
// on disk take effect without a restart. Each folder is either a folder on
// disk or the built-in copy compiled into the library: a disk folder that
// holds the probe file replaces the built-in folder as a whole.
//
// Read-only after construction; safe to use from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "locale/formatter.hpp"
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

class TemplateBuilder {
 public:
  // Errors: "failed to parse base template: %w", "failed to parse table template: %w".
  static Result<std::shared_ptr<const TemplateBuilder>> New(const std::string& templates_dir,
                                                            const std::string& assets_dir);

  // Error: "failed to read css: %w", "failed to execute base template: %w".
  Result<std::string> BuildHTML(TemplateData data) const;
  // Error: "failed to execute table template: %w".
  Result<std::string> BuildTableHTML(const TableTemplateData& data) const;

  const TemplateFolder& templates() const { return templates_; }
  const TemplateFolder& assets() const { return assets_; }

 private:
  TemplateBuilder(Template base, Template table, TemplateFolder templates, TemplateFolder assets);

  Template baseTemplate_;
  Template tableTemplate_;
  TemplateFolder templates_;
  TemplateFolder assets_;
};

inline Result<std::shared_ptr<const TemplateBuilder>> NewTemplateBuilder(const std::string& templates_dir,
                                                                         const std::string& assets_dir) {
  return TemplateBuilder::New(templates_dir, assets_dir);
}

// Fills the {{ .Header.Title }} style placeholders of a document body with
// HTML-escaped values. Inserted values are never searched again.
std::string fillPlaceholders(std::string_view content, const TemplateData& data);

}  // namespace qp::pdf
