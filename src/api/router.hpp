// Routing: exact paths with a handler per method, mount points that hand a
// whole subtree to another handler, and the middleware wrapped around both.
// A router also tells which methods and paths it serves (Describe), so the
// service's route list is read from the router itself, never kept twice.
//
//   Router r;
//   r.Use(LoggerMiddleware());          // all middleware before any route
//   r.Get("/health", health);
//   r.Mount("/api/v1/pdf", pdf.ToHandler());
//   HandlerFunc h = r.ToHandler();
//
// Paths match byte for byte against the request's route path (the raw,
// still escaped path), so "/health/" is not "/health". A path that no route
// and no mount point takes gets 404 "404 page not found"; a path with routes
// but none for the method gets 405 with one "Allow" value per method it
// takes; a method outside the standard set gets 405 without "Allow", whatever
// the path. HEAD is not served by a GET route.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"

namespace qp::api {
namespace detail {
struct RouteTable;
}

// CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT, QUERY and TRACE.
bool IsStandardMethod(std::string_view method);

// One method on one path that a router serves.
struct RouteEntry {
  std::string method;
  std::string path;
  bool operator==(const RouteEntry&) const = default;
};

// The plain-text answers of the router.
void WriteNotFound(Response& res);
void WriteMethodNotAllowed(Response& res);

class Router {
 public:
  Router();

  void Use(Middleware mw);
  void Handle(std::string method, std::string path, HandlerFunc h);
  void Get(std::string path, HandlerFunc h) { Handle("GET", std::move(path), std::move(h)); }
  void Post(std::string path, HandlerFunc h) { Handle("POST", std::move(path), std::move(h)); }

  // Hands `prefix`, `prefix` + "/" and every path below it to `h`, for every
  // method. While `h` runs, the request's route path is the rest after the
  // prefix ("/" for the first two). A prefix of "/" hands over every path as
  // it is. Exact routes take precedence over mount points.
  void Mount(std::string prefix, HandlerFunc h);
  // The same with a router, whose routes Describe then lists under `prefix`.
  void Mount(std::string prefix, const Router& child);

  // Every method and full path served by an exact route, here or in a router
  // mounted with the overload above, in registration order. Mount points
  // given as plain handlers are opaque and not listed.
  std::vector<RouteEntry> Describe() const;

  // The router as one handler: the middleware in the order of Use, the
  // first outermost, around the routing. Later changes to the router do not
  // reach handlers made before.
  HandlerFunc ToHandler() const;

 private:
  void AddMount(std::string prefix, HandlerFunc h, std::shared_ptr<const detail::RouteTable> child);

  std::shared_ptr<detail::RouteTable> table_;
};

}  // namespace qp::api
