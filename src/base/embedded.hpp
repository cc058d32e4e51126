// Built-in files compiled into the library: the templates, the icons sheet
// and the API reference. Names are relative to the source tree
// ("templates/base.html", "docs/openapi.yaml").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qp {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

// The bytes of the built-in file `name`, or nothing when there is none.
std::optional<std::string_view> FindEmbedded(std::string_view name);

}  // namespace qp
