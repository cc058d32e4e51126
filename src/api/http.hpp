// The HTTP vocabulary every endpoint and middleware is written in: a request
// (method, target, headers, body on demand, context), a buffered response,
// and the handler and middleware types.
//
// A handler is a coroutine. It reads what it needs from the Request, fills the
// Response and returns; the server writes the response once the whole chain
// has returned, always with a "Content-Length". Nothing here touches a socket:
// the server hands the request a BodySource and reads the body only when an
// endpoint asks for it, under the body limit that the middleware set.
//
//   HandlerFunc echo = [](Request& req, Response& res) -> asio::awaitable<void> {
//     auto body = co_await req.ReadBody();
//     if (!body) { res.SetStatus(400); co_return; }
//     res.Header().Set("Content-Type", "text/plain");
//     res.SetBody(std::string(*body));
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qp::api {

namespace asio = boost::asio;

// The read error an endpoint sees when the body is larger than its limit.
const Error& ErrBodyTooLarge();  // "http: request body too large"

// The standard reason phrase of a status code ("Bad Request"), or "" when the
// code has none.
std::string_view StatusText(int code);

// Header fields in the order they were added. Names keep the spelling they
// were given; lookups ignore letter case. A name may carry several values.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every value of `name` by this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of `name`.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string_view Value(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Where a request's body comes from. The server's implementation reads it from
// the connection; `limit` is the most bytes the caller accepts (none: no
// limit). Called at most once per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<Result<std::string>> Read(std::optional<uint64_t> limit) = 0;
};

// The parts of a request target. `raw_path` is the path as sent (escapes
// kept), `path` its decoded form, `raw_query` the text after the first "?".
struct Target {
  std::string raw_path;
  std::string path;
  std::string raw_query;
};

// Splits a request target as clients send it: origin form ("/a?b"), absolute
// form ("http://host/a?b"), "*", or the authority of a CONNECT. Only a path
// with a broken percent escape, or a target of none of these forms, is an
// error; the query is never checked.
Result<Target> ParseTarget(std::string_view target, std::string_view method);

// Percent-decodes a path ("%41" is "A", "+" stays "+"). Error on "%" that is
// not followed by two hexadecimal digits.
Result<std::string> UnescapePath(std::string_view s);
// Decodes a query component: percent escapes and "+" as a blank.
Result<std::string> UnescapeQuery(std::string_view s);
// The first value of `key` in a raw query text, decoded. Pairs are separated
// by "&"; a pair holding ";" or a broken escape is skipped, as is an empty
// one. A key without "=" has the empty value.
std::optional<std::string> LookupQuery(std::string_view raw_query, std::string_view key);

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view Method() const { return method_; }
  // The request target exactly as sent.
  std::string_view RawTarget() const { return raw_target_; }
  std::string_view RawPath() const { return target_.raw_path; }
  std::string_view Path() const { return target_.path; }
  std::string_view RawQuery() const { return target_.raw_query; }

  // The first value of the query parameter `key`, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  // The same, telling an absent key from an empty value.
  std::optional<std::string> QueryValue(std::string_view key) const {
    return LookupQuery(target_.raw_query, key);
  }

  const Headers& Header() const { return headers_; }
  Headers& Header() { return headers_; }

  // The client's address as "ip:port" ("[::1]:5000" for IPv6).
  std::string_view RemoteAddr() const { return remote_addr_; }

  // The request's context: cancelled when the client goes away or the
  // request ends; middleware may replace it by a derived one (deadline,
  // values) for the handlers further in.
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

  // The most body bytes an endpoint may read (none: no limit). Takes effect
  // only before the body is read.
  void SetBodyLimit(std::optional<uint64_t> limit) { body_limit_ = limit; }
  std::optional<uint64_t> BodyLimit() const { return body_limit_; }

  // Reads the whole body under the body limit. A body over the limit gives
  // ErrBodyTooLarge(); a broken or stalled transfer gives a read error.
  // The first call reads; later calls return the same body or error.
  // The view stays valid as long as the Request.
  asio::awaitable<Result<std::string_view>> ReadBody();
  // True once ReadBody has been called.
  bool BodyRead() const { return body_result_.has_value(); }

  // The path the router at hand matches: the raw path (the decoded one when
  // the raw path is empty) at the root, the rest below a mount point.
  std::string_view RoutePath() const { return route_path_; }
  void SetRoutePath(std::string p) { route_path_ = std::move(p); }

  // Building a request (the server, tests).
  void SetMethod(std::string m) { method_ = std::move(m); }
  // Parses and stores the target; on error the request is left unchanged.
  Result<void> SetTarget(std::string raw_target);
  void SetRemoteAddr(std::string a) { remote_addr_ = std::move(a); }
  void SetBodySource(BodySource* src) { body_source_ = src; }
  // A body already in memory; the body limit still applies to it.
  void SetBody(std::string body) { preset_body_ = std::move(body); }

 private:
  std::string method_;
  std::string raw_target_;
  Target target_;
  std::string route_path_;
  Headers headers_;
  std::string remote_addr_;
  Context ctx_;
  std::optional<uint64_t> body_limit_;
  BodySource* body_source_ = nullptr;
  std::string preset_body_;
  std::optional<Result<std::string>> body_result_;
};

// A buffered answer. Nothing is sent before the handler chain returns, so
// an outer layer can still change what an inner one wrote.
class Response {
 public:
  using Bytes = std::vector<uint8_t>;

  // The status sent; 0 until set (sent as 200 then).
  int Status() const { return status_; }
  void SetStatus(int code) { status_ = code; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // The whole body; moved in, so large documents are not copied.
  void SetBody(std::string body);
  void SetBody(Bytes body);
  // Adds to the body.
  void Write(std::string_view more);
  std::string_view Body() const;
  // Drops the body (it no longer counts as written).
  void ClearBody();

  // True once any body was set or written, even an empty one.
  bool BodyWritten() const { return body_written_; }
  // The status a request log reports: the one set, else 200 when a body was
  // written, else 0.
  int LoggedStatus() const { return status_ != 0 ? status_ : (body_written_ ? 200 : 0); }

 private:
  int status_ = 0;
  Headers headers_;
  std::variant<std::string, Bytes> body_;
  bool body_written_ = false;
};

using HandlerFunc = std::function<asio::awaitable<void>(Request&, Response&)>;
// Takes the next handler and returns the wrapped one.
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

}  // namespace qp::api
