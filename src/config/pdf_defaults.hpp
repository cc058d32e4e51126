// PDFDefaults: page settings an operator may put in pdf_defaults.json.
// Read once at start-up; read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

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
// Errors: "failed to read defaults file: %w" around the file-system error
// (such as "open pdf_defaults.json: no such file or directory"), and
// "failed to parse defaults: %w" around the JSON error.
Result<std::shared_ptr<const PDFDefaults>> LoadPDFDefaults(const std::string& name);

// Decodes the content of a defaults file: one JSON object and only white
// space after it. Keys are matched without regard to letter case, unknown
// keys are ignored, a value of the wrong type fails the whole file, and null
// (the whole file or a member) leaves the zero value. Nothing is checked
// beyond that. Errors are the JSON reader's, unwrapped.
Result<PDFDefaults> DecodePDFDefaults(std::string_view text);

}  // namespace qp::config
