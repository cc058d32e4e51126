// Runs a handler to completion on a private event loop, for tests that need
// no server.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http.hpp"

namespace qp::api::testing {

inline void RunHandler(const HandlerFunc& h, Request& req, Response& res) {
  boost::asio::io_context io;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, h(req, res), [&](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
}

// A request as the server would build it.
inline void Prepare(Request& req, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  req.SetMethod(std::move(method));
  auto ok = req.SetTarget(std::move(target));
  if (!ok) throw std::runtime_error(ok.error().text());
  for (auto& [k, v] : headers) req.Header().Add(k, v);
  req.SetRemoteAddr("127.0.0.1:40000");
  req.SetCtx(Context().WithCancel());
}

}  // namespace qp::api::testing
