// The API reference (docs/openapi.yaml) and the README are kept true by the
// code and by a running server: the routes, settings and request fields they
// must describe are read from the router, the configuration reader and the
// record decoders themselves; every example request of the reference is sent
// to a real server and its answer compared with the one the reference shows;
// every curl command of the README's "Use" section is run against a real
// server.
//
// The reference is read by tests/docs/check-openapi.mjs (its npm packages are
// installed by scripts/install-deps), which also checks it as an OpenAPI 3.1
// document and checks each example against its schema.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/handler.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "pdf/records.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace qp {
namespace {

namespace bj = boost::json;
using testing::HttpAnswer;
using testing::ServerProcess;
using testing::TempDir;

const std::string kSource = QP_SOURCE_DIR;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

CommandResult RunShell(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The reference as JSON, checked by the npm validator first. Empty (and a
// test failure) when the validator refused it or could not run.
const bj::value& Document() {
  static const bj::value doc = [] {
    std::string dir = kSource + "/tests/docs";
    if (!std::filesystem::exists(dir + "/node_modules/.package-lock.json")) {
      ADD_FAILURE() << "tests/docs/node_modules is missing: run scripts/install-deps";
      return bj::value();
    }
    TempDir tmp;
    std::string out = tmp / "openapi.json";
    CommandResult r = RunShell("node " + ShellQuote(dir + "/check-openapi.mjs") + " " +
                               ShellQuote(kSource + "/docs/openapi.yaml") + " " + ShellQuote(out));
    if (r.status != 0) {
      ADD_FAILURE() << "docs/openapi.yaml was refused:\n" << r.output;
      return bj::value();
    }
    return bj::parse(ReadText(out));
  }();
  return doc;
}

const bj::object* Member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const bj::value* m = v.as_object().if_contains(key);
  return m != nullptr && m->is_object() ? &m->as_object() : nullptr;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Follows "$ref": "#/components/..." within the document.
const bj::value& Resolve(const bj::value& v) {
  static const bj::value null;
  const bj::value* at = &v;
  for (int i = 0; i < 10 && at->is_object() && at->as_object().contains("$ref"); ++i) {
    std::string ref(at->as_object().at("$ref").as_string());
    if (!ref.starts_with("#/")) {
      ADD_FAILURE() << "reference outside the document: " << ref;
      return null;
    }
    at = &Document();
    std::istringstream parts(ref.substr(2));
    for (std::string part; at != nullptr && std::getline(parts, part, '/');) {
      part = std::regex_replace(std::regex_replace(part, std::regex("~1"), "/"), std::regex("~0"), "~");
      at = at->is_object() ? at->as_object().if_contains(part) : nullptr;
    }
    if (at == nullptr) {
      ADD_FAILURE() << "unresolved reference " << ref;
      return null;
    }
  }
  return *at;
}

std::vector<std::string> OperationMethods() { return {"get", "post", "put", "delete", "patch", "options", "head", "trace"}; }

TEST(ApiDocument, IsValidOpenApiOfThisRelease) {
  const bj::value& doc = Document();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");
  EXPECT_EQ(doc.at("info").at("version").as_string(), Version);
}

TEST(ApiDocument, DescribesEveryRouteOfTheRouterAndNoOther) {
  const bj::value& doc = Document();
  ASSERT_TRUE(doc.is_object());
  const bj::object& paths = doc.at("paths").as_object();
  std::set<std::string> routes;
  for (const api::RouteEntry& r : api::ServiceRoutes()) {
    routes.insert(r.method + " " + r.path);
    const bj::object* item = Member(doc.at("paths"), r.path);
    EXPECT_TRUE(item != nullptr && item->contains(Lower(r.method)))
        << r.method << " " << r.path << " is served but not in docs/openapi.yaml";
  }
  EXPECT_FALSE(routes.empty());
  for (const auto& [path, item] : paths) {
    for (const std::string& m : OperationMethods()) {
      if (!item.as_object().contains(m)) continue;
      std::string route = std::string(m) + " " + std::string(path);
      std::transform(route.begin(), route.begin() + m.size(), route.begin(), ::toupper);
      EXPECT_TRUE(routes.count(route)) << route << " is in docs/openapi.yaml but the router does not serve it";
    }
  }
}

TEST(ApiDocument, DescribesEveryFieldOfTheRequestRecordsAndNoOther) {
  const bj::value& doc = Document();
  ASSERT_TRUE(doc.is_object());
  const bj::object* schemas = Member(doc.at("components"), "schemas");
  ASSERT_NE(schemas, nullptr);
  for (const pdf::RecordKeys& record : pdf::RecordKeyTables()) {
    const bj::value* schema = schemas->if_contains(record.record);
    const bj::object* props = schema != nullptr ? Member(*schema, "properties") : nullptr;
    if (props == nullptr) {
      ADD_FAILURE() << "no schema " << record.record << " with properties in docs/openapi.yaml";
      continue;
    }
    std::set<std::string_view> keys(record.keys.begin(), record.keys.end());
    for (std::string_view key : record.keys) {
      EXPECT_TRUE(props->contains(key)) << record.record << "." << key << " is read but not documented";
    }
    for (const auto& [key, _] : *props) {
      EXPECT_TRUE(keys.count(std::string_view(key))) << record.record << "." << std::string_view(key)
                                                     << " is documented but no request reads it";
    }
  }
}

TEST(ApiDocument, NamesEverySetting) {
  std::string text = ReadText(kSource + "/docs/openapi.yaml");
  std::vector<std::string> vars = config::ConfigVariables();
  EXPECT_FALSE(vars.empty());
  for (const std::string& var : vars) {
    EXPECT_NE(text.find("`" + var + "`"), std::string::npos) << var << " is not named in docs/openapi.yaml";
  }
}

// ---- the README ----

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The README's text from the heading `title` to the next heading of the same
// or a higher level.
std::string Section(const std::string& readme, const std::string& title) {
  size_t at = readme.find("\n" + title + "\n");
  if (at == std::string::npos) return "";
  size_t level = title.find(' ');
  std::string next = "\n" + title.substr(0, level) + " ";
  size_t end = readme.find(next, at + title.size() + 1);
  return readme.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

TEST(Readme, NamesEveryRouteSettingAndRequestField) {
  std::string readme = ReadText(kSource + "/README.md");
  std::string use = Section(readme, "## Use");
  ASSERT_FALSE(use.empty()) << "README.md has no \"## Use\" section";
  for (const api::RouteEntry& r : api::ServiceRoutes()) {
    EXPECT_NE(use.find("`" + r.method + " " + r.path + "`"), std::string::npos)
        << "README's Use section does not list `" << r.method << " " << r.path << "`";
  }

  std::string settings = Section(readme, "## Configuration");
  ASSERT_FALSE(settings.empty()) << "README.md has no \"## Configuration\" section";
  for (const std::string& var : config::ConfigVariables()) {
    EXPECT_NE(settings.find("\n| `" + var + "` |"), std::string::npos)
        << "README's configuration table has no row for " << var;
  }

  std::vector<std::string> lines = Lines(use);
  for (const pdf::RecordKeys& record : pdf::RecordKeyTables()) {
    auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("| `" + std::string(record.record) + "` |", 0) == 0;
    });
    if (row == lines.end()) {
      ADD_FAILURE() << "README's request field table has no row for " << record.record;
      continue;
    }
    for (std::string_view key : record.keys) {
      EXPECT_NE(row->find("`" + std::string(key) + "`"), std::string::npos)
          << "README's row for " << record.record << " lacks `" << key << "`";
    }
  }
}

// The server the example tests talk to: one browser is enough, as the
// requests go one after the other.
class DocsOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(dir_.path() + "/server", {{"BROWSER_POOL_SIZE", "1"}})) << server_.Log();
  }
  TempDir dir_;
  ServerProcess server_;
};

std::string UrlEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ValueText(const bj::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return bj::serialize(v);
}

// One example request of an operation and the answer the reference shows.
struct Example {
  std::string name;
  std::string query;                 // "?data=1&type=qr", or ""
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // the JSON body, when the example has one
};

// The examples of one operation: the request body's, and those built from
// the parameters' examples of the same name. An operation without any is
// asked once without parameters, under the name "".
std::vector<Example> Examples(const bj::object& op) {
  std::map<std::string, Example> by_name;
  if (const bj::value* params = op.if_contains("parameters")) {
    for (const bj::value& p : params->as_array()) {
      const bj::value& param = Resolve(p);
      const bj::object* examples = Member(param, "examples");
      if (examples == nullptr) continue;
      std::string name(param.at("name").as_string());
      std::string in(param.at("in").as_string());
      for (const auto& [ex_name, ex] : *examples) {
        Example& e = by_name[std::string(ex_name)];
        e.name = ex_name;
        std::string value = ValueText(Resolve(ex).at("value"));
        if (in == "query") {
          e.query += (e.query.empty() ? "?" : "&") + UrlEscape(name) + "=" + UrlEscape(value);
        } else if (in == "header") {
          e.headers.push_back(name + ": " + value);
        }
      }
    }
  }
  if (const bj::value* body = op.if_contains("requestBody")) {
    const bj::object* content = Member(Resolve(*body), "content");
    const bj::value* json = content ? content->if_contains("application/json") : nullptr;
    if (const bj::object* examples = json ? Member(*json, "examples") : nullptr) {
      for (const auto& [ex_name, ex] : *examples) {
        Example& e = by_name[std::string(ex_name)];
        e.name = ex_name;
        e.body = bj::serialize(Resolve(ex).at("value"));
      }
    }
  }
  std::vector<Example> out;
  for (auto& [_, e] : by_name) out.push_back(std::move(e));
  if (out.empty()) out.push_back(Example{});
  return out;
}

struct Expected {
  int status = 0;
  std::string content_type;
  const bj::value* example = nullptr;  // the response example, when it has a value
  std::vector<std::string> required_headers;
};

// The answer the reference pairs with the request example `name`: the
// response holding an example of the same name; for "" the first 2xx one.
std::optional<Expected> ExpectedAnswer(const bj::object& op, const std::string& name) {
  for (const auto& [status, r] : op.at("responses").as_object()) {
    const bj::value& response = Resolve(r);
    const bj::object* content = Member(response, "content");
    if (content == nullptr) continue;
    for (const auto& [type, media] : *content) {
      const bj::object* examples = Member(media, "examples");
      bool first_success = name.empty() && status.size() == 3 && status[0] == '2';
      if (!first_success && (examples == nullptr || !examples->contains(name))) continue;
      Expected e;
      e.status = std::stoi(std::string(status));
      e.content_type = type;
      if (examples != nullptr && examples->contains(name)) {
        const bj::value& ex = Resolve(examples->at(name));
        if (const bj::value* v = ex.as_object().if_contains("value")) e.example = v;
      }
      if (const bj::object* headers = Member(response, "headers")) {
        for (const auto& [h, declared] : *headers) {
          const bj::value& hs = Resolve(declared);
          if (const bj::value* req = hs.as_object().if_contains("required"); req && req->as_bool()) {
            e.required_headers.emplace_back(h);
          }
        }
      }
      return e;
    }
  }
  return std::nullopt;
}

// A JSON value written as the service writes it: compact, with <, > and &
// in texts escaped (none of them can stand outside a text).
std::string ServiceJson(const bj::value& v) {
  std::string out;
  for (char c : bj::serialize(v)) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// The member names of a JSON object, and of the objects inside it.
std::set<std::string> Shape(const bj::value& v, const std::string& prefix = "") {
  std::set<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, m] : v.as_object()) {
    std::string key = prefix + std::string(k);
    out.insert(key);
    for (auto& inner : Shape(m, key + ".")) out.insert(inner);
  }
  return out;
}

TEST_F(DocsOnServer, ExampleRequestsGetTheAnswersTheDocumentShows) {
  const bj::value& doc = Document();
  ASSERT_TRUE(doc.is_object());
  int sent = 0;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const std::string& method : OperationMethods()) {
      const bj::value* op = item.as_object().if_contains(method);
      if (op == nullptr) continue;
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      for (const Example& ex : Examples(op->as_object())) {
        std::string what = upper + " " + std::string(path) + ex.query + " (example \"" + ex.name + "\")";
        std::optional<Expected> want = ExpectedAnswer(op->as_object(), ex.name);
        if (!want) {
          ADD_FAILURE() << what << ": no response of the document holds an example of that name";
          continue;
        }
        // The reference says a request id is read, never written back.
        std::vector<std::string> headers = ex.headers;
        headers.push_back("X-Request-Id: docs-example");
        HttpAnswer got = server_.Call(upper, std::string(path) + ex.query, ex.body.value_or(""), 120, headers);
        ++sent;
        EXPECT_EQ(got.Header("X-Request-Id"), "") << what;
        EXPECT_EQ(got.status, want->status) << what << "\n" << got.body.substr(0, 500);
        EXPECT_EQ(got.Header("Content-Type"), want->content_type) << what;
        for (const std::string& h : want->required_headers) {
          EXPECT_FALSE(got.Header(h).empty()) << what << ": no " << h << " header";
        }
        if (want->example == nullptr) continue;
        if (want->status >= 400) {
          // Error bodies are exact: one JSON line, or the text as shown.
          if (want->content_type == "application/json") {
            EXPECT_EQ(got.body, ServiceJson(*want->example) + "\n") << what;
          } else {
            EXPECT_EQ(got.body, ValueText(*want->example)) << what;
          }
        } else if (want->content_type == "application/json") {
          std::error_code ec;
          bj::value body = bj::parse(got.body, ec);
          ASSERT_FALSE(ec) << what << ": not JSON: " << got.body;
          EXPECT_EQ(Shape(body), Shape(*want->example)) << what << ": members differ from the example's";
        }
      }
    }
  }
  EXPECT_GT(sent, 0);
}

TEST_F(DocsOnServer, ServesTheDocumentAsItIsInTheSourceTree) {
  HttpAnswer got = server_.Get("/openapi.yaml");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "application/yaml");
  EXPECT_EQ(got.body, ReadText(kSource + "/docs/openapi.yaml"));
}

// The shell blocks of the README's Use section that call curl.
std::vector<std::string> CurlBlocks(const std::string& use) {
  std::vector<std::string> blocks;
  std::regex fence("```(sh|bash)\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(use.begin(), use.end(), fence), end; it != end; ++it) {
    std::string block = (*it)[2];
    if (block.find("curl ") != std::string::npos) blocks.push_back(block);
  }
  return blocks;
}

TEST_F(DocsOnServer, ReadmeCurlExamplesAnswer200) {
  std::string use = Section(ReadText(kSource + "/README.md"), "## Use");
  std::vector<std::string> blocks = CurlBlocks(use);
  ASSERT_FALSE(blocks.empty()) << "no curl examples in README's Use section";
  std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string block = std::regex_replace(blocks[i], std::regex("http://localhost:9813"), base);
    // Each curl call reports its status on a line of its own; the commands
    // run in a scratch folder, where they leave their files.
    std::string script =
        "set -e\n"
        "curl() { command curl --silent --show-error --write-out '\\n@status %{http_code}\\n' \"$@\"; }\n" +
        block;
    std::string dir = dir_ / ("readme-" + std::to_string(i));
    std::filesystem::create_directories(dir);
    testing::WriteFile(dir + "/example.sh", script);
    CommandResult r = RunShell("cd " + ShellQuote(dir) + " && bash example.sh");
    EXPECT_EQ(r.status, 0) << "README example " << i + 1 << " failed:\n" << blocks[i] << "\n" << r.output.substr(0, 2000);
    int calls = 0;
    const std::regex call("(^|\\n|\\| *)curl ");
    for (std::sregex_iterator it(block.begin(), block.end(), call), end; it != end; ++it) ++calls;
    std::vector<std::string> statuses;
    std::regex status_line("@status ([0-9]+)");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), status_line), end; it != end; ++it) {
      statuses.push_back((*it)[1]);
    }
    EXPECT_EQ(static_cast<int>(statuses.size()), calls) << "README example " << i + 1 << ":\n" << r.output.substr(0, 2000);
    for (const std::string& s : statuses) {
      EXPECT_EQ(s, "200") << "README example " << i + 1 << ":\n" << blocks[i] << "\n" << r.output.substr(0, 2000);
    }
    // Files the example saved hold what their names say.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      std::string bytes = ReadText(entry.path().string());
      if (name.ends_with(".pdf")) {
        EXPECT_EQ(bytes.substr(0, 5), "%PDF-") << name;
      } else if (name.ends_with(".png")) {
        EXPECT_EQ(bytes.substr(1, 3), "PNG") << name;
      } else if (name.ends_with(".svg")) {
        EXPECT_EQ(bytes.substr(0, 4), "<svg") << name;
      }
    }
  }
}

}  // namespace
}  // namespace qp
