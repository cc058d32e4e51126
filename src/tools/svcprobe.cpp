/*
 * Implements the svcprobe command line: it parses the flags, picks the command and, for status,
 * makes one GET of <url>/health through libcurl. The JSON body is then decoded into a status, an
 * uptime and the browser_pool object, and printed. Get fills an Exchange through two callbacks:
 * OnHeader decides which header block is the final answer, and OnBody gathers the bytes.
 * CheckStatus reports, in this order, no answer, a non-200 status, a failed transfer or an
 * undecodable body, each with exit status 1.
 */
#include "tools/svcprobe.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace qp::tools {
namespace {

namespace json = boost::json;

// PrintHelp spells this value out too, so the two must change together.
constexpr const char* kDefaultURL = "http://localhost:9813";
// Bounds the whole transfer, redirects and body included, because it is passed as
// CURLOPT_TIMEOUT_MS.
constexpr long kTimeoutMs = 5000;
// Deep enough for any report a reader would want to look at; the default of
// the JSON reader (32) would refuse harmless ones.
constexpr size_t kMaxJSONDepth = 10000;

// The decoded report. Fields that are absent or null in the body stay empty, so a body of just
// null still prints as a report with blank fields.
struct HealthResponse {
  std::string status;
  json::object browser_pool;
  std::string uptime;
};

// Names a JSON kind for decode errors. All three numeric kinds read "a number", so the message
// does not depend on how the reader stored the value.
std::string KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a text";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

// Only called for numeric kinds. Integers beyond 2^53 round to the nearest double.
double NumberOf(const json::value& v) {
  if (v.is_int64()) return double(v.get_int64());
  if (v.is_uint64()) return double(v.get_uint64());
  return v.get_double();
}

// Numbers that do not fit a double come out of the reader as infinities;
// a report holding one is as broken as one with a syntax error.
bool AllFinite(const json::value& v) {
  // Only doubles can be non-finite, so integers and other scalars pass, and arrays and objects are
  // checked element by element.
  if (v.is_double()) return std::isfinite(v.get_double());
  if (const json::array* a = v.if_array()) {
    return std::all_of(a->begin(), a->end(), [](const json::value& e) { return AllFinite(e); });
  }
  if (const json::object* o = v.if_object()) {
    return std::all_of(o->begin(), o->end(), [](const json::key_value_pair& e) { return AllFinite(e.value()); });
  }
  return true;
}

// The value in the plain form an operator reads: numbers shortest, null as
// <nil>, texts bare, arrays as [a b], objects as map[k:v] in key order.
void FormatValue(const json::value& v, std::string& out) {
  // For example, {"b":[true,null],"a":"x"} is written as map[a:x b:[true <nil>]].
  switch (v.kind()) {
    case json::kind::null: out += "<nil>"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: out += FormatFloat(NumberOf(v)); return;
    case json::kind::string: out.append(v.get_string().data(), v.get_string().size()); return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        FormatValue(e, out);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      // Sorting pointers to the members, not the members, keeps the output order independent of
      // the body's order. Keys compare bytewise, so upper-case ASCII sorts before lower case.
      std::vector<const json::key_value_pair*> members;
      for (const json::key_value_pair& m : v.get_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const json::key_value_pair* m : members) {
        if (!first) out += ' ';
        first = false;
        out.append(m->key().data(), m->key().size());
        out += ':';
        FormatValue(m->value(), out);
      }
      out += ']';
      return;
    }
  }
}

// Leaves `field` untouched when the key is absent or null, so the caller's empty default survives.
// Any kind other than a text is an error that names the key.
Result<void> DecodeText(const json::object& o, std::string_view key, std::string& field) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Error("cannot decode " + Quote(key) + ": want a text, got " + KindName(*v));
  field.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Result<HealthResponse> DecodeHealth(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  opts.allow_invalid_utf8 = true;
  // Invalid UTF-8 is accepted so a body with stray bytes still decodes. write() needs the whole
  // text in one call, so an empty body is an error rather than a null report. `used` is how far
  // the reader got, and becomes the offset in the message.
  json::parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  size_t used = p.write(body.data(), body.size(), ec);
  if (ec) return Error(ec.message() + " at offset " + std::to_string(used));
  json::value v = p.release();

  HealthResponse r;
  // A body that is literally null is accepted and prints as an empty report.
  if (v.is_null()) return r;
  if (!v.is_object()) return Error("cannot decode the report: want an object, got " + KindName(v));
  const json::object& o = v.get_object();
  if (auto d = DecodeText(o, "status", r.status); !d) return d.error();
  // browser_pool is printed verbatim, so it is checked whole for infinities; status and uptime are
  // texts and need no such check.
  if (const json::value* pool = o.if_contains("browser_pool"); pool && !pool->is_null()) {
    if (!pool->is_object()) {
      return Error("cannot decode \"browser_pool\": want an object, got " + KindName(*pool));
    }
    // For example, {"size":1e999} comes out of the reader as infinity and is refused here.
    if (!AllFinite(*pool)) return Error("cannot decode \"browser_pool\": number out of range");
    r.browser_pool = pool->get_object();
  }
  if (auto d = DecodeText(o, "uptime", r.uptime); !d) return d.error();
  return r;
}

std::string ColorizeStatus(const std::string& status) {
  // \33[32m is ANSI green and \33[31m is red, and both are reset with \33[0m. Only the exact text
  // healthy is green; anything else, the empty text included, is red.
  if (status == "healthy") return "\33[32m" + status + "\33[0m";
  return "\33[31m" + status + "\33[0m";
}

void PrintHelp(std::ostream& out) {
  out << "Usage: svcprobe [command] [options]\n"
         "Commands:\n"
         "  status    Check service health and statistics (default)\n"
         "  version   Show version information\n"
         "  help      Show this help message\n"
         "Options:\n"
         "  -url      Service URL (default: http://localhost:9813)\n";
}

// What one GET brought back. `answered` is set once the headers of a
// response that is not followed further have arrived.
struct Exchange {
  bool answered = false;
  // The status of the final answer; it stays 0 until `answered` is set.
  long status = 0;
  std::string body;
  // A transfer can fail after `answered` is set, for example by timing out while the body arrives,
  // so the outcome is kept apart from the answer.
  CURLcode result = CURLE_OK;
  std::string error;
};

// Shared with OnHeader for one transfer. `location` tells whether the current header block has a
// non-empty Location header.
struct HeaderState {
  CURL* curl = nullptr;
  Exchange* exchange = nullptr;
  bool location = false;
};

// Statuses treated as redirects that are followed. Such a status without a Location header is
// taken as the final answer.
bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl passes the header lines of every response in the transfer to this callback, redirects
// and 1xx responses included. A status line starts a new block and clears `location`. The blank
// line ends the block, and only then is the block's status taken as final, unless it is interim or
// a redirect with a Location. For example, a 302 with a Location followed by a 200 leaves status
// 200. Returning size * count tells libcurl every byte was taken; any other count aborts the
// transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<HeaderState*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    h->location = false;
  } else if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) {
    h->location = !TrimSpace(line.substr(9)).empty();
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
    bool interim = status >= 100 && status < 200;
    bool followed = IsFollowedRedirect(status) && h->location;
    if (!interim && !followed) {
      h->exchange->answered = true;
      h->exchange->status = status;
    }
  }
  return size * count;
}

// Appends each chunk to the body; returning the full count keeps the transfer going.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// One GET with an overall time-out; redirects are followed.
Exchange Get(const std::string& url) {
  Exchange x;
  // The HTTP client would guess a scheme for "localhost:9813/health"; a URL
  // without one is a mistake of the operator's, so say so instead.
  {
    // Without the guess-scheme flag, curl_url_set refuses a URL with no scheme. The failure is
    // stored as CURLE_URL_MALFORMAT with answered still false, so CheckStatus reports it as a
    // connection error. The handle lives only for this check.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    CURLUcode rc = u ? curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (rc != CURLUE_OK) {
      x.result = CURLE_URL_MALFORMAT;
      x.error = curl_url_strerror(rc);
      return x;
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    x.result = CURLE_FAILED_INIT;
    x.error = curl_easy_strerror(x.result);
    return x;
  }
  CURL* c = curl.get();
  HeaderState headers{c, &x};
  // libcurl writes its detailed message here during perform, so the buffer must outlive that call.
  // When it stays empty, the generic text for the code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, for the first request and after redirects alike.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Stops libcurl from using signals to enforce the time-out, as threaded programs require.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  x.result = curl_easy_perform(c);
  if (x.result != CURLE_OK) x.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(x.result);
  return x;
}

// The checks run in this order. With no final answer, connecting failed. An answer other than 200
// is reported even if its body failed. Only a 200 whose transfer then failed, for example by
// timing out mid-body, is a read error. The base is joined as given, so a base ending in '/'
// yields "//health".
int CheckStatus(const std::string& base, std::ostream& out) {
  const std::string url = base + "/health";
  Exchange x = Get(url);
  if (!x.answered) {
    out << "Error connecting to server at " << url << ": Get " << Quote(url) << ": " << x.error << "\n";
    out << "Is the service running?\n";
    return 1;
  }
  if (x.status != 200) {
    out << "Server returned non-200 status: " << x.status << "\n";
    return 1;
  }
  if (x.result != CURLE_OK) {
    out << "Error reading response: " << x.error << "\n";
    return 1;
  }
  Result<HealthResponse> health = DecodeHealth(x.body);
  if (!health) {
    out << "Error parsing JSON: " << health.error().text() << "\n";
    out << "Raw response: " << x.body << "\n";
    return 1;
  }
  out << "PDF Service Status\n";
  out << "==================\n";
  out << "Status:       " << ColorizeStatus(health->status) << "\n";
  out << "Uptime:       " << health->uptime << "\n";
  out << "Browser Pool:\n";
  // Sorted by key so the listing does not depend on the order in the body.
  std::vector<const json::key_value_pair*> members;
  for (const json::key_value_pair& m : health->browser_pool) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const json::key_value_pair* m : members) {
    std::string value;
    FormatValue(m->value(), value);
    out << "  " << std::string_view(m->key().data(), m->key().size()) << ": " << value << "\n";
  }
  return 0;
}

}  // namespace

// Both the -version switch and the version command print Version. Only the first positional
// argument is read. An unknown command prints the help and still returns 0.
int RunSvcprobe(const std::vector<std::string>& args, std::ostream& out) {
  FlagSet flags("svcprobe");
  flags.DefineText("url", kDefaultURL, "Base URL of the PDF service");
  flags.DefineSwitch("version", false, "Print the version and exit");
  FlagParseResult parsed = flags.Parse(args);
  if (!parsed.ok()) return parsed.exit_status();

  if (flags.Switch("version")) {
    out << Version << "\n";
    return 0;
  }
  const std::string command = parsed.args.empty() ? "status" : parsed.args.front();
  if (command == "status") return CheckStatus(flags.Text("url"), out);
  if (command == "version") {
    out << Version << "\n";
    return 0;
  }
  PrintHelp(out);
  return 0;
}

}  // namespace qp::tools
