/*
 * Supplies the request ID, logging, fault-recovery and limits middlewares, each a wrapper around a
 * HandlerFunc. Every wrapper moves the next handler into a shared pointer and returns a lambda
 * that passes that pointer by value to a coroutine, so the coroutine frame keeps its own reference
 * to next while it runs. A request ID is a per-process prefix, built once from the host name and
 * random characters, joined to a process-wide counter. The ID is stored in the request context,
 * where RequestIdFrom reads it back, the logger included.
 */
#include "api/middleware.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>

#include "base/log.hpp"
#include "base/text.hpp"

namespace qp::api {

const ContextKey RequestIdContextKey{"request_id"};

namespace {

constexpr size_t kPrefixRandomChars = 10;
constexpr int kMaxStackFrames = 64;

std::string HostName() {
  char buf[256] = {};
  // One byte is held back so the buffer stays zero-terminated when the name is truncated; a failed
  // call or an empty name gives "localhost".
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// Standard base64 with '=' padding; the 12 bytes that MakePrefix passes give 16 characters with no
// padding.
std::string Base64(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::string MakePrefix() {
  std::random_device rd;
  std::string b64;
  // Removing '+' and '/' can leave fewer than 10 of the 16 characters, so fresh bytes are drawn
  // until enough remain. The result is the host name, '/', then 10 letters or digits.
  while (b64.size() < kPrefixRandomChars) {
    unsigned char bytes[12];
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    b64 = Base64(bytes, sizeof bytes);
    std::erase_if(b64, [](char c) { return c == '+' || c == '/'; });
  }
  return HostName() + "/" + b64.substr(0, kPrefixRandomChars);
}

// Shared by all threads; fetch_add gives each request a distinct number.
std::atomic<uint64_t> g_request_counter{0};

// Writes straight to standard error with write and backtrace_symbols_fd, bypassing buffered
// streams; the results of the writes are discarded.
void PrintStackTrace(std::string_view value) {
  std::string head = "panic: " + std::string(value) + "\n\n";
  (void)!::write(STDERR_FILENO, head.data(), head.size());
  void* frames[kMaxStackFrames];
  int n = backtrace(frames, kMaxStackFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  (void)!::write(STDERR_FILENO, "\n", 1);
}

using NextPtr = std::shared_ptr<const HandlerFunc>;

NextPtr Share(HandlerFunc h) { return std::make_shared<const HandlerFunc>(std::move(h)); }

asio::awaitable<void> ServeRequestId(NextPtr next, Request& req, Response& res) {
  std::string id(req.Header().Value("X-Request-Id"));
  if (id.empty()) id = NextRequestId();
  req.SetCtx(req.Ctx().WithValue(RequestIdContextKey, std::move(id)));
  co_await (*next)(req, res);
}

// The fault is caught only so that the log line is also written for failing requests, then
// rethrown for an outer recovery layer. The status logged is whatever the response holds at that
// point.
asio::awaitable<void> ServeLogged(NextPtr next, Request& req, Response& res) {
  auto start = Clock::now();
  std::exception_ptr fault;
  try {
    co_await (*next)(req, res);
  } catch (...) {
    fault = std::current_exception();
  }
  log::Info()
      .Str("method", req.Method())
      .Str("path", req.Path())
      .Int("status", res.LoggedStatus())
      .Dur("duration", Clock::now() - start)
      .Str("request_id", RequestIdFrom(req.Ctx()))
      .Msg("Request handled");
  if (fault) std::rethrow_exception(fault);
}

asio::awaitable<void> ServeRecovery(NextPtr next, Request& req, Response& res) {
  std::exception_ptr fault;
  try {
    co_await (*next)(req, res);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  // Turns any fault into a plain-text 500; the surrounding try keeps a throwing logger or header
  // call from escaping.
  try {
    log::Error().Str("panic", DescribeFault(fault)).Str("path", req.Path()).Msg("Panic recovered");
    res.Header().Set("Content-Type", "text/plain; charset=utf-8");
    res.Header().Set("X-Content-Type-Options", "nosniff");
    res.SetStatus(500);
    res.SetBody(std::string("Internal Server Error\n"));
  } catch (...) {
    // Nothing may escape this layer, not even a failure to log.
  }
}

asio::awaitable<void> ServeRecoverer(NextPtr next, Request& req, Response& res) {
  std::exception_ptr fault;
  try {
    co_await (*next)(req, res);
  } catch (const AbortHandler&) {
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  PrintStackTrace(DescribeFault(fault));
  // For a request asking for a protocol upgrade, the response is left as it was; otherwise its
  // body is dropped and the status set to 500.
  if (!EqualFold(req.Header().Value("Connection"), "Upgrade")) {
    res.ClearBody();
    res.SetStatus(500);
  }
}

// Gives the inner handlers a context with a deadline and puts the outer
// context back when they are done, also when a fault unwinds.
class DeadlineScope {
 public:
  DeadlineScope(Request& req, Clock::duration timeout)
      : req_(req), saved_(req.Ctx()), limited_(saved_.WithTimeout(timeout)) {
    req_.SetCtx(limited_);
  }
  // Restores the outer context before cancelling, so outer layers see the request's own context
  // again. Cancelling also ends the deadline when the handlers finish early.
  ~DeadlineScope() {
    req_.SetCtx(saved_);
    limited_.Cancel();
  }

 private:
  Request& req_;
  Context saved_;
  Context limited_;
};

asio::awaitable<void> ServeLimited(NextPtr next, int64_t max_bytes, Clock::duration timeout,
                                   Request& req, Response& res) {
  // A max_bytes of zero or below keeps whatever body limit the request already had; likewise, a
  // timeout of zero or below adds no deadline.
  if (max_bytes > 0) req.SetBodyLimit(static_cast<uint64_t>(max_bytes));
  if (timeout <= Clock::duration::zero()) {
    co_await (*next)(req, res);
    co_return;
  }
  DeadlineScope scope(req, timeout);
  co_await (*next)(req, res);
}

}  // namespace

// An absent value, or one that isn't a std::string, gives an empty ID.
std::string RequestIdFrom(const Context& ctx) {
  const std::any* v = ctx.Value(RequestIdContextKey);
  if (v == nullptr) return "";
  const auto* s = std::any_cast<std::string>(v);
  return s != nullptr ? *s : "";
}

const std::string& RequestIdPrefix() {
  // Built on first use, once per process; the initialization of a static local is thread-safe.
  static const std::string prefix = MakePrefix();
  return prefix;
}

std::string NextRequestId() {
  // Numbering starts at 1 and is zero-padded to six digits, e.g. the prefix then "-000001"; past
  // 999999 the number simply grows wider.
  uint64_t n = g_request_counter.fetch_add(1) + 1;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(n));
  return RequestIdPrefix() + "-" + digits;
}

HandlerFunc RequestIdMiddleware(HandlerFunc next) {
  return [n = Share(std::move(next))](Request& req, Response& res) {
    return ServeRequestId(n, req, res);
  };
}

Middleware LoggerMiddleware() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [n = Share(std::move(next))](Request& req, Response& res) {
      return ServeLogged(n, req, res);
    };
  };
}

HandlerFunc RecoveryMiddleware(HandlerFunc next) {
  return [n = Share(std::move(next))](Request& req, Response& res) {
    return ServeRecovery(n, req, res);
  };
}

HandlerFunc Recoverer(HandlerFunc next) {
  return [n = Share(std::move(next))](Request& req, Response& res) {
    return ServeRecoverer(n, req, res);
  };
}

Middleware limitsMiddleware(int64_t max_bytes, Clock::duration timeout) {
  return [max_bytes, timeout](HandlerFunc next) -> HandlerFunc {
    return [n = Share(std::move(next)), max_bytes, timeout](Request& req, Response& res) {
      return ServeLimited(n, max_bytes, timeout, req, res);
    };
  };
}

// Only std::exception subclasses have a text; anything else is reported as "unknown fault".
std::string DescribeFault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace qp::api
