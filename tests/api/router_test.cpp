/*
 * Checks the path router on its own: exact matching of paths as sent, handlers mounted under a
 * prefix, the 404 and 405 answers, middleware order and the route listing. Named handlers echo
 * their name and the route path they saw, so each body shows which route matched and what path was
 * left after a mount stripped its prefix. RouterTest builds one two-level tree, and Serve runs a
 * single request through it synchronously.
 */
#include <gtest/gtest.h>

#include "api/router.hpp"
#include "run_handler.hpp"

namespace qp::api {
namespace {

// Answers with its name and the route path it saw.
HandlerFunc Named(std::string name) {
  // name is captured by value because the returned handler outlives this call.
  return [name](Request& req, Response& res) -> asio::awaitable<void> {
    res.SetStatus(200);
    res.SetBody(name + " " + std::string(req.RoutePath()));
    co_return;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    Router sub;
    sub.Post("/generate", Named("generate"));
    sub.Get("/barcode", Named("barcode"));
    Router root;
    root.Get("/health", Named("health"));
    // sub is mounted as a handler, and its routes see paths with /api/v1/pdf removed, as the
    // generate and barcode bodies show.
    root.Mount("/api/v1/pdf", sub.ToHandler());
    handler_ = root.ToHandler();
  }

  Response Serve(std::string method, std::string target) {
    Request req;
    testing::Prepare(req, std::move(method), std::move(target));
    Response res;
    testing::RunHandler(handler_, req, res);
    return res;
  }

  HandlerFunc handler_;
};

TEST_F(RouterTest, RoutesExactPathsAndMountedSubtrees) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The query string is removed before matching, so /health?x=1 still reaches /health.
  // /api/v1/pdfx is not taken by the mount and, with no matching root route, falls to the 404.
  const Case cases[] = {
      {"GET", "/health", 200, "health /health"},
      {"GET", "/health?x=1", 200, "health /health"},
      {"POST", "/api/v1/pdf/generate", 200, "generate /generate"},
      {"GET", "/api/v1/pdf/barcode?data=1", 200, "barcode /barcode"},
      // Paths match as sent: escapes, trailing slashes and case all differ.
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/Health", 404, "404 page not found\n"},
      {"GET", "/heal%74h", 404, "404 page not found\n"},
      {"POST", "/api/v1/pdf%2Fgenerate", 404, "404 page not found\n"},
      {"POST", "/api/v1/pdf/generate/", 404, "404 page not found\n"},
      // The mount takes the prefix itself and the prefix with a slash, and
      // its router sees "/" for both.
      {"GET", "/api/v1/pdf", 404, "404 page not found\n"},
      {"GET", "/api/v1/pdf/", 404, "404 page not found\n"},
      {"GET", "/api/v1/pdfx", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.Body(), c.body) << c.method << " " << c.target;
  }
}

// The 404 is plain text with nosniff, and its body "404 page not found\n" is checked in the test
// above.
TEST_F(RouterTest, NotFoundIsPlainText) {
  Response res = Serve("GET", "/nowhere");
  EXPECT_EQ(res.Header().Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header().Value("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, MethodNotAllowedListsTheMethodsOfThePath) {
  struct Case {
    std::string method, target;
    std::vector<std::string_view> allow;
  };
  // Allow lists only the methods registered for that exact path: GET does not imply HEAD, and
  // OPTIONS is not answered. A method outside the standard set, lower-case get included, gets 405
  // with no Allow header whatever the path, so even /nowhere is not a 404.
  const Case cases[] = {
      {"GET", "/api/v1/pdf/generate", {"POST"}},
      {"HEAD", "/health", {"GET"}},
      {"OPTIONS", "/health", {"GET"}},
      {"DELETE", "/api/v1/pdf/barcode", {"GET"}},
      // Outside the standard methods the path does not matter.
      {"FOO", "/health", {}},
      {"get", "/health", {}},
      {"BREW", "/nowhere", {}},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.Status(), 405) << c.method << " " << c.target;
    EXPECT_EQ(res.Header().Values("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_FALSE(res.BodyWritten());
  }
}

TEST(Router, OneAllowValuePerMethodInRegistrationOrder) {
  Router r;
  r.Post("/x", Named("post"));
  r.Get("/x", Named("get"));
  HandlerFunc h = r.ToHandler();
  Request req;
  testing::Prepare(req, "PUT", "/x");
  Response res;
  testing::RunHandler(h, req, res);
  // One header value per method, in the order Post and Get were called.
  EXPECT_EQ(res.Header().Values("Allow"), (std::vector<std::string_view>{"POST", "GET"}));
}

TEST(Router, MiddlewareWrapsRoutingInOrderAndSeesEveryAnswer) {
  std::vector<std::string> trace;
  // Each layer records its name on the way in, and its name plus the final status on the way out.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](HandlerFunc next) -> HandlerFunc {
      return [&trace, name, next](Request& req, Response& res) -> asio::awaitable<void> {
        trace.push_back(name + ">");
        co_await next(req, res);
        trace.push_back("<" + name + std::to_string(res.Status()));
      };
    };
  };
  Router r;
  r.Use(mark("a"));
  r.Use(mark("b"));
  r.Get("/x", Named("x"));
  HandlerFunc h = r.ToHandler();
  for (std::string target : {"/x", "/y"}) {
    Request req;
    testing::Prepare(req, "GET", target);
    Response res;
    testing::RunHandler(h, req, res);
  }
  // a was added first and wraps b. Both run for the unrouted /y and see its 404, so middleware
  // also wraps the router's own not-found answer.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "<b200", "<a200", "a>", "b>", "<b404",
                                             "<a404"}));
}

TEST(Router, RootMountHandsOverEveryPathUnchanged) {
  Router inner;
  inner.Post("/generate", Named("generate"));
  Router outer;
  // Mounting at "/" strips nothing, so inner sees /generate.
  outer.Mount("/", inner.ToHandler());
  HandlerFunc h = outer.ToHandler();
  Request req;
  testing::Prepare(req, "POST", "/generate");
  Response res;
  testing::RunHandler(h, req, res);
  EXPECT_EQ(res.Body(), "generate /generate");
}

// A router mounted as a router is served like one mounted as a handler, and
// its routes are listed under the full paths that reach them.
TEST(Router, DescribeListsMountedRoutersUnderTheirFullPaths) {
  Router leaf;
  leaf.Post("/generate", Named("generate"));
  leaf.Get("/barcode", Named("barcode"));
  leaf.Post("/barcode", Named("barcode-post"));
  Router middle;  // mounted at "/" below the prefix, as the service does
  middle.Mount("/", leaf);
  Router opaque;
  opaque.Get("/hidden", Named("hidden"));
  Router root;
  root.Get("/health", Named("health"));
  root.Mount("/api/v1/pdf/", middle);  // the trailing slash is dropped
  root.Mount("/other", opaque.ToHandler());
  root.Get("/openapi.yaml", Named("doc"));

  // Routes registered directly on root come first in registration order, /openapi.yaml included
  // though it was added after the mounts. The routes of mounted routers follow under their
  // prefixes. opaque was mounted as a handler, so /other/hidden is not listed, yet it is still
  // served below. GET and POST on /barcode are separate entries.
  EXPECT_EQ(root.Describe(), (std::vector<RouteEntry>{{"GET", "/health"},
                                                      {"GET", "/openapi.yaml"},
                                                      {"POST", "/api/v1/pdf/generate"},
                                                      {"GET", "/api/v1/pdf/barcode"},
                                                      {"POST", "/api/v1/pdf/barcode"}}));

  HandlerFunc h = root.ToHandler();
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"POST", "/api/v1/pdf/generate", "generate /generate"},
      {"POST", "/api/v1/pdf/barcode", "barcode-post /barcode"},
      {"GET", "/other/hidden", "hidden /hidden"},
  };
  for (const auto& c : cases) {
    Request req;
    testing::Prepare(req, c.method, c.target);
    Response res;
    testing::RunHandler(h, req, res);
    EXPECT_EQ(res.Body(), c.body) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace qp::api
