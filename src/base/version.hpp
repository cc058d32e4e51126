// The release text printed by the programs; stamped by the build.
#pragma once

namespace qp {
inline constexpr const char* Version = QUIREPRINT_VERSION;
}  // namespace qp
