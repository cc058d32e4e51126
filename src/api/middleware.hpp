// The service's middleware, outermost first as NewRouter stacks them:
//
//   RequestIdMiddleware   the request identifier, into the request's context
//   LoggerMiddleware      one "Request handled" line per request
//   RecoveryMiddleware    last resort: a fault that reaches it is logged as
//                         "Panic recovered" and answered 500 in plain text
//   Recoverer             a fault escaping an endpoint: value and stack trace
//                         on standard error, 500 with an empty body
//   (CORS, routing, and under /api/v1/pdf limitsMiddleware)
//
// A fault is an exception. Recoverer passes AbortHandler on, so that it
// reaches RecoveryMiddleware; it answers everything else itself.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "api/http.hpp"
#include "base/context.hpp"

namespace qp::api {

// The context key of the request identifier (a std::string).
extern const ContextKey RequestIdContextKey;
// The identifier in `ctx`, or "" when it holds none.
std::string RequestIdFrom(const Context& ctx);

// Fixed for the process: host name ("localhost" when unknown), "/", and ten
// random Base64 characters without "+" and "/".
const std::string& RequestIdPrefix();
// RequestIdPrefix(), "-", and the next value of the process-wide counter,
// zero-padded to six digits: the first call gives ...-000001.
std::string NextRequestId();

// Takes the identifier from a non-empty "X-Request-Id" header, else makes a
// new one; it goes into the context, not into the answer.
HandlerFunc RequestIdMiddleware(HandlerFunc next);

// Logs at info "Request handled" with method, path (decoded), status,
// duration and request_id once the next handler returns, also when a fault
// passes through.
Middleware LoggerMiddleware();

// Catches every fault: logs at error "Panic recovered" with the fields panic
// and path, and answers 500 "Internal Server Error\n" as plain text.
HandlerFunc RecoveryMiddleware(HandlerFunc next);

// The server's own signal for abandoning a response. Recoverer lets it pass.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "http: abort handler"; }
};

// Catches a fault escaping the next handler (except AbortHandler), prints its
// value and a stack trace to standard error and, unless the request's
// "Connection" header is "Upgrade", answers 500 with an empty body.
HandlerFunc Recoverer(HandlerFunc next);

// Under the PDF prefix: a body limit of `max_bytes` (none when 0 or below)
// and a deadline of `timeout` from now on the request's context (none when 0
// or below), released when the next handler returns.
Middleware limitsMiddleware(int64_t max_bytes, Clock::duration timeout);

// The text of a fault for logs: what() of a standard exception, else a
// fixed description.
std::string DescribeFault(std::exception_ptr fault);

}  // namespace qp::api
