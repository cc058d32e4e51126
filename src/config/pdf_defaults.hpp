// PDFDefaults: page settings an operator may put in pdf_defaults.json.
// Read once at start-up; read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace qp::config {

// A page size in inches.
struct PageDim {
  double Width = 0;
  double Height = 0;
};

// Page margins in inches.
struct Margins {
  double Top = 0;
  double Bottom = 0;
  double Left = 0;
  double Right = 0;
};

struct PDFDefaults {
  std::string DefaultFormat;
  // Named page sizes, keyed as written in the file.
  std::map<std::string, PageDim> Formats;
  config::Margins Margins;
  bool PrintBackground = false;
  double Scale = 0;
  bool Landscape = false;
};

// Resolves `name` with ResolveConfigPath, reads and decodes it.
// Errors: "failed to read defaults file: %w", "failed to parse defaults: %w".
Result<std::shared_ptr<const PDFDefaults>> LoadPDFDefaults(const std::string& name);

}  // namespace qp::config
