// Cross-origin resource sharing for the service.
//
// A preflight (OPTIONS with an "Origin" header, even an empty one, and a
// non-empty "Access-Control-Request-Method") is answered here with 200 and
// an empty body and goes no further; the headers that grant access are added
// only when the origin, the method and every requested header are allowed.
// Any other request gets "Vary: Origin", the grant headers when its origin
// and method are allowed, and is handed on.
//
// Origins are compared in lower case. "*" alone (or no origins at all) allows
// every origin; an entry with one "*" is a prefix and a suffix that both must
// match; any other entry must be equal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"

namespace qp::api {

struct CorsOptions {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  // "Origin" is always added.
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> ExposedHeaders;
  bool AllowCredentials = false;
  // Seconds; 0 sends no "Access-Control-Max-Age".
  int MaxAge = 0;
};

// The service's settings around the configured origins: methods GET, POST,
// OPTIONS; headers Accept, Authorization, Content-Type, X-CSRF-Token; exposed
// Link and X-Generation-Time-Ms; credentials; a preflight cache of 300 s.
CorsOptions ServiceCorsOptions(std::vector<std::string> allowed_origins);

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen in upper case, all other letters in lower case.
std::string CanonicalHeaderKey(std::string_view name);

// The names of an "Access-Control-Request-Headers" value: split at commas and
// blanks, empty pieces dropped, each name canonical.
std::vector<std::string> ParseHeaderList(std::string_view value);

class Cors {
 public:
  explicit Cors(const CorsOptions& options);

  bool OriginAllowed(std::string_view origin) const;
  // `method` is compared in upper case; OPTIONS is always allowed.
  bool MethodAllowed(std::string_view method) const;
  // Every name (canonical) is allowed; an empty list passes.
  bool HeadersAllowed(const std::vector<std::string>& names) const;

  static bool IsPreflight(const Request& req);
  // Adds the headers of a preflight answer to `res` (not its status).
  void HandlePreflight(const Request& req, Response& res) const;
  // Adds the headers of an answer to any other request.
  void HandleActual(const Request& req, Response& res) const;

  Middleware ToMiddleware() const;

 private:
  struct Pattern {
    std::string prefix;
    std::string suffix;
  };

  bool all_origins_ = false;
  std::vector<std::string> origins_;
  std::vector<Pattern> patterns_;
  std::vector<std::string> methods_;
  std::vector<std::string> headers_;
  std::string exposed_;
  bool credentials_ = false;
  int max_age_ = 0;
};

}  // namespace qp::api
