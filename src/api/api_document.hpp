// GET /openapi.yaml: the service's API reference (docs/openapi.yaml), compiled
// into the program so that a running server always describes itself in the
// words of the release it belongs to.
#pragma once

#include <string_view>

#include "api/http.hpp"

namespace qp::api {

// The name under which the reference is compiled in, and its media type.
inline constexpr std::string_view kApiDocumentName = "docs/openapi.yaml";
inline constexpr std::string_view kApiDocumentType = "application/yaml";

asio::awaitable<void> ServeApiDocument(Request& req, Response& res);

}  // namespace qp::api
