/*
 * Finds a built-in file's bytes by exact name, scanning EmbeddedFiles() in order.
 */
#include "base/embedded.hpp"

namespace qp {

std::optional<std::string_view> FindEmbedded(std::string_view name) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name == name) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace qp
