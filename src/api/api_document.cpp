#include "api/api_document.hpp"

#include <string>

#include "api/router.hpp"
#include "base/embedded.hpp"

namespace qp::api {

asio::awaitable<void> ServeApiDocument(Request&, Response& res) {
  std::optional<std::string_view> text = FindEmbedded(kApiDocumentName);
  if (!text) {
    // Only a build without the document gets here.
    WriteNotFound(res);
    co_return;
  }
  res.Header().Set("Content-Type", std::string(kApiDocumentType));
  res.SetStatus(200);
  res.SetBody(std::string(*text));
  co_return;
}

}  // namespace qp::api
