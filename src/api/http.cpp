/*
 * Provides the HTTP types that handlers and middleware work on: a header list, a request target
 * parser with percent-unescaping and query lookup, and the body storage of Request and Response. A
 * raw target goes through ParseTarget into Request::SetTarget, which also chooses the path used
 * for routing. Query values stay escaped until each lookup unescapes them. A request body is read
 * once and cached, whether it comes from a body source or was set in advance.
 */
#include "api/http.hpp"

#include "base/text.hpp"

namespace qp::api {

const Error& ErrBodyTooLarge() {
  // One static instance is returned by reference, so every caller gets the same sentinel to test
  // errors against.
  static const Error err = Error::Sentinel("http: request body too large");
  return err;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed give an empty reason phrase.
    default: return "";
  }
}

// ---- Headers ----

void Headers::Add(std::string name, std::string value) {
  // Earlier fields with the same name are kept, so repeated fields stay in arrival order.
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Every field of that name is removed regardless of letter case before the new one is appended,
  // so the field moves to the end of the list.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    // Only the first matching field is returned; Values gives all of them.
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::string_view Headers::Value(std::string_view name) const {
  // A missing field and an empty one both give ""; Has tells them apart.
  return Get(name).value_or(std::string_view());
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

// ---- Targets and escapes ----

namespace {

// A text result; Error is constructible from a text, so it must be spelled out.
Result<std::string> TextResult(std::string s) {
  return Result<std::string>(boost::system::in_place_value, std::move(s));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. "a%4" fails because only one remains; substr clamps at
      // the end, so the message quotes just what is there.
      bool room = i + 2 < s.size();
      int hi = room ? HexValue(s[i + 1]) : -1;
      int lo = room ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return Error("invalid URL escape " + Quote(bad));
      }
      // Any byte can come out, including '/' from "%2F", which is why the raw path is kept beside
      // the decoded one.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return TextResult(std::move(out));
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of "scheme://authority" at the start of `t`, or 0.
size_t AbsolutePrefix(std::string_view t) {
  size_t colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(t[i], i == 0)) return 0;
  }
  size_t end = t.find_first_of("/?", colon + 3);
  return end == std::string_view::npos ? t.size() : end;
}

}  // namespace

Result<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }
Result<std::string> UnescapeQuery(std::string_view s) { return Unescape(s, true); }

Result<Target> ParseTarget(std::string_view target, std::string_view method) {
  Target t;
  if (target == "*") {
    // The asterisk form has no query, and both paths are "*".
    t.raw_path = t.path = "*";
    return t;
  }
  std::string_view rest;
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else if (size_t n = AbsolutePrefix(target); n > 0) {
    rest = target.substr(n);
  } else if (method == "CONNECT" && !target.empty()) {
    // An authority such as "host:443" leaves both paths and the query empty.
    return t;  // an authority: no path, no query
  } else {
    return Error("invalid URI for request");
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  // The query is stored still escaped; LookupQuery unescapes each key and value when asked.
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  auto path = UnescapePath(raw_path);
  if (!path) return path.error();
  // The raw path is stored only after unescaping succeeds, so a failed parse returns an error and
  // no target.
  t.raw_path = std::string(raw_path);
  t.path = std::move(*path);
  return t;
}

std::optional<std::string> LookupQuery(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair containing ';' is skipped entirely, along with any empty pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = UnescapeQuery(pair.substr(0, eq));
    if (!k || *k != key) continue;
    // A key without '=' gives "". For "a=1&b&a=2", key "a" gives "1" and key "b" gives "".
    auto v = UnescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A bad escape in the value moves on to later pairs, which may have the same key.
    if (!v) continue;
    return std::move(*v);
  }
  return std::nullopt;
}

// ---- Request ----

std::string Request::Query(std::string_view key) const {
  // A missing key and an empty value both give "".
  return QueryValue(key).value_or(std::string());
}

Result<void> Request::SetTarget(std::string raw_target) {
  // The target is parsed first, so on failure the request keeps its earlier target.
  auto t = ParseTarget(raw_target, method_);
  if (!t) return t.error();
  target_ = std::move(*t);
  raw_target_ = std::move(raw_target);
  // Routing uses the raw path, so "%2F" stays apart from "/". An empty raw path, as with a CONNECT
  // authority, falls back to the decoded path.
  route_path_ = target_.raw_path.empty() ? target_.path : target_.raw_path;
  return {};
}

asio::awaitable<Result<std::string_view>> Request::ReadBody() {
  // The body is read once; later calls return the cached text or the same error. A preset body is
  // moved into the cache.
  if (!body_result_) {
    if (body_source_ != nullptr) {
      body_result_ = co_await body_source_->Read(body_limit_);
    } else if (body_limit_ && preset_body_.size() > *body_limit_) {
      body_result_ = Result<std::string>(ErrBodyTooLarge());
    } else {
      body_result_ = TextResult(std::move(preset_body_));
    }
  }
  if (!*body_result_) co_return body_result_->error();
  // The view points into the cached string and stays valid while the request lives.
  co_return std::string_view(**body_result_);
}

// ---- Response ----

void Response::SetBody(std::string body) {
  body_ = std::move(body);
  body_written_ = true;
}

void Response::SetBody(Bytes body) {
  body_ = std::move(body);
  body_written_ = true;
}

void Response::Write(std::string_view more) {
  // Appends to whichever form the body holds, bytes or text.
  if (auto* bytes = std::get_if<Bytes>(&body_)) {
    bytes->insert(bytes->end(), more.begin(), more.end());
  } else {
    std::get<std::string>(body_).append(more);
  }
  body_written_ = true;
}

std::string_view Response::Body() const {
  if (const auto* bytes = std::get_if<Bytes>(&body_)) {
    // The bytes are viewed as characters without copying.
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
  }
  return std::get<std::string>(body_);
}

void Response::ClearBody() {
  // Resets the body to empty text and marks it unwritten.
  body_ = std::string();
  body_written_ = false;
}

}  // namespace qp::api
