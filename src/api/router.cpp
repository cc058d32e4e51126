/*
 * Builds a table of exact routes and prefix mount points, then turns it into one handler. Handle,
 * Use and Mount fill the shared RouteTable. ToHandler copies that table into a read-only snapshot
 * and wraps Dispatch in the middleware. Dispatch refuses methods outside the standard set, then
 * tries an exact route, then the longest matching mount prefix; while a mounted handler runs,
 * RoutePathScope sets the request's route path to the rest of the path. Describe walks the table,
 * and the copies of mounted routers' tables, to list each method with its full path.
 */
#include "api/router.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace qp::api {
namespace {

// Compared byte for byte, so the check is case-sensitive: "get" is not standard and draws 405
// without "Allow".
constexpr std::array<std::string_view, 10> kStandardMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "QUERY", "TRACE"};

// Handle appends new methods to an existing Route, so a path appears in at most one Route of a
// table.
struct Route {
  std::string path;
  // In registration order: the order of the "Allow" values.
  std::vector<std::pair<std::string, std::shared_ptr<const HandlerFunc>>> methods;
};

struct MountPoint {
  std::string prefix;
  std::shared_ptr<const HandlerFunc> handler;
  // The mounted router's table, when a router was mounted; only read by Describe.
  std::shared_ptr<const detail::RouteTable> child;
};

// Puts a route path in place for the duration of an inner handler.
class RoutePathScope {
 public:
  // The old route path is saved before it is replaced, and the destructor restores it also when
  // the inner handler throws, so code outside the mounted handler sees the path it started with.
  RoutePathScope(Request& req, std::string path) : req_(req), saved_(req.RoutePath()) {
    req_.SetRoutePath(std::move(path));
  }
  ~RoutePathScope() { req_.SetRoutePath(std::move(saved_)); }

 private:
  Request& req_;
  std::string saved_;
};

}  // namespace

bool IsStandardMethod(std::string_view method) {
  return std::find(kStandardMethods.begin(), kStandardMethods.end(), method) !=
         kStandardMethods.end();
}

void WriteNotFound(Response& res) {
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Header().Set("X-Content-Type-Options", "nosniff");
  res.SetStatus(404);
  res.SetBody(std::string("404 page not found\n"));
}

// Sets only the status and writes no body; Dispatch adds any "Allow" values before calling it.
void WriteMethodNotAllowed(Response& res) { res.SetStatus(405); }

namespace detail {

struct RouteTable {
  std::vector<Middleware> middleware;
  std::vector<Route> routes;
  std::vector<MountPoint> mounts;  // longest prefix first

  // A linear scan with exact byte comparison, with no folding of trailing slashes, case or
  // escapes.
  const Route* FindRoute(std::string_view path) const {
    for (const auto& r : routes) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }

  // The mount point taking `path` and the rest it sees, or null.
  const MountPoint* FindMount(std::string_view path, std::string* rest) const {
    // mounts is sorted longest prefix first, so the first hit is the longest matching prefix, and
    // "/" is tried after every longer one and takes any path that reaches it.
    for (const auto& m : mounts) {
      if (m.prefix == "/") {
        *rest = std::string(path);
        return &m;
      }
      // With the prefix "/api/v1/pdf", both "/api/v1/pdf" and "/api/v1/pdf/" give the rest "/",
      // "/api/v1/pdf/generate" gives "/generate", and "/api/v1/pdfx" is skipped because its tail
      // does not start with "/".
      if (path.substr(0, m.prefix.size()) != m.prefix) continue;
      std::string_view tail = path.substr(m.prefix.size());
      if (tail.empty() || tail == "/") {
        *rest = "/";
        return &m;
      }
      if (tail.front() == '/') {
        *rest = std::string(tail);
        return &m;
      }
    }
    return nullptr;
  }
};

}  // namespace detail

Router::Router() : table_(std::make_shared<detail::RouteTable>()) {}

void Router::Use(Middleware mw) { table_->middleware.push_back(std::move(mw)); }

// Registering the same method and path again replaces the handler in place, keeping its position
// in the "Allow" order; a new method on a known path is appended to that Route.
void Router::Handle(std::string method, std::string path, HandlerFunc h) {
  auto handler = std::make_shared<const HandlerFunc>(std::move(h));
  for (auto& r : table_->routes) {
    if (r.path != path) continue;
    for (auto& m : r.methods) {
      if (m.first == method) {
        m.second = std::move(handler);
        return;
      }
    }
    r.methods.emplace_back(std::move(method), std::move(handler));
    return;
  }
  Route r{std::move(path), {}};
  r.methods.emplace_back(std::move(method), std::move(handler));
  table_->routes.push_back(std::move(r));
}

void Router::Mount(std::string prefix, HandlerFunc h) { AddMount(std::move(prefix), std::move(h), nullptr); }

void Router::Mount(std::string prefix, const Router& child) {
  // The child's table is copied here and child.ToHandler takes its own snapshot, so routes added
  // to the child afterwards neither serve requests nor show in Describe.
  AddMount(std::move(prefix), child.ToHandler(), std::make_shared<const detail::RouteTable>(*child.table_));
}

// Trailing slashes are trimmed so "/api/" and "/api" name the same prefix; "///" trims to "/", and
// "" becomes "/".
void Router::AddMount(std::string prefix, HandlerFunc h, std::shared_ptr<const detail::RouteTable> child) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) prefix = "/";
  table_->mounts.push_back(
      {std::move(prefix), std::make_shared<const HandlerFunc>(std::move(h)), std::move(child)});
  // stable_sort keeps mounts of equal prefix length in the order they were added, so of two
  // identical prefixes the earlier one wins in FindMount.
  std::stable_sort(table_->mounts.begin(), table_->mounts.end(),
                   [](const MountPoint& a, const MountPoint& b) {
                     return a.prefix.size() > b.prefix.size();
                   });
}

namespace {

// The full path of `path` seen below the mount prefix `prefix` ("/" is the
// root, and a mount at "/" adds nothing).
std::string JoinMounted(const std::string& prefix, const std::string& path) {
  // For example, the root router mounts the PDF router at "/api/v1/pdf", which mounts the five
  // routes at "/". Starting from "/", the mount gives "/api/v1/pdf", the inner mount at "/" keeps
  // "/api/v1/pdf", and the route "/generate" gives "/api/v1/pdf/generate".
  if (prefix == "/") return path;
  if (path == "/") return prefix;
  return prefix + path;
}

void DescribeTable(const detail::RouteTable& table, const std::string& prefix, std::vector<RouteEntry>& out) {
  for (const auto& r : table.routes) {
    // A table's own routes are listed before those of its mounted routers, which follow in mount
    // order, longest prefix first.
    for (const auto& m : r.methods) out.push_back({m.first, JoinMounted(prefix, r.path)});
  }
  for (const auto& m : table.mounts) {
    if (m.child != nullptr) DescribeTable(*m.child, JoinMounted(prefix, m.prefix), out);
  }
}

}  // namespace

std::vector<RouteEntry> Router::Describe() const {
  std::vector<RouteEntry> out;
  DescribeTable(*table_, "/", out);
  return out;
}

namespace {

// The table is held by shared pointer for the whole coroutine, so the snapshot outlives any
// suspension inside a handler.
asio::awaitable<void> Dispatch(std::shared_ptr<const detail::RouteTable> table,
                               Request& req, Response& res) {
  // Checked before the path, so an unknown method gets 405 even on a path nothing serves.
  if (!IsStandardMethod(req.Method())) {
    WriteMethodNotAllowed(res);
    co_return;
  }
  std::string_view path = req.RoutePath();
  // An empty route path is routed as "/".
  if (path.empty()) path = "/";
  // Exact routes win over mounts, so "/health" on the root never reaches a mount at "/".
  if (const Route* route = table->FindRoute(path)) {
    for (const auto& [method, handler] : route->methods) {
      if (method == req.Method()) {
        co_await (*handler)(req, res);
        co_return;
      }
    }
    // Reached only when the path has routes but none for this method; for example, a GET to
    // "/generate" inside the PDF router answers 405 with "Allow: POST".
    for (const auto& m : route->methods) res.Header().Add("Allow", m.first);
    WriteMethodNotAllowed(res);
    co_return;
  }
  std::string rest;
  if (const MountPoint* mount = table->FindMount(path, &rest)) {
    std::shared_ptr<const HandlerFunc> handler = mount->handler;
    // The mounted handler sees only the rest as its route path, so a mounted router matches its
    // own relative paths; the scope restores the path when the handler finishes or throws.
    RoutePathScope scope(req, std::move(rest));
    co_await (*handler)(req, res);
    co_return;
  }
  WriteNotFound(res);
}

}  // namespace

HandlerFunc Router::ToHandler() const {
  // A snapshot, so that the handler never sees a table being changed.
  auto table = std::make_shared<const detail::RouteTable>(*table_);
  HandlerFunc h = [table](Request& req, Response& res) { return Dispatch(table, req, res); };
  // Walking the middleware backwards makes the first Use outermost: with Use(A) then Use(B), h
  // becomes A(B(Dispatch)).
  for (auto it = table->middleware.rbegin(); it != table->middleware.rend(); ++it) {
    h = (*it)(std::move(h));
  }
  return h;
}

}  // namespace qp::api
