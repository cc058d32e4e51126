// The status tool run as a program against a loopback service of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tools/loopback_server.hpp"
#include "tools/run_program.hpp"

namespace qp::testing {
namespace {

// "\33" is the octal escape for ESC; these are the terminal colour codes expected around the
// status text.
constexpr const char* kGreen = "\33[32m";
constexpr const char* kRed = "\33[31m";
constexpr const char* kReset = "\33[0m";

// Runs without environment overrides and in the test's own working directory.
ProgramRun Probe(const std::vector<std::string>& args) { return RunProgram("svcprobe", args); }

// A service whose /health answers with `reply`.
LoopbackServer HealthService(Reply reply) {
  // The reply is the same for every path, not only /health. LoopbackServer holds a mutex and a
  // thread and cannot be moved, so returning it by value relies on C++17 guaranteed copy elision.
  return LoopbackServer([reply](const std::string&) { return reply; });
}

TEST(SvcprobeTest, PrintsHealthyReport) {
  LoopbackServer service([](const std::string& path) {
    if (path != "/health") return Reply{404, "404 page not found\n"};
    return Reply{200, R"({"status":"healthy","browser_pool":{"available":2,"closed":false,"size":3},"uptime":"1h2m3.5s"})"
                      "\n"};
  });
  // The single-dash option with its value as the next argument.
  ProgramRun run = Probe({"-url", service.url()});
  EXPECT_EQ(run.status, 0);
  // Pool members are listed one per line under "Browser Pool:", indented by two spaces.
  EXPECT_EQ(run.out, std::string("PDF Service Status\n"
                                 "==================\n"
                                 "Status:       ") +
                         kGreen + "healthy" + kReset +
                         "\n"
                         "Uptime:       1h2m3.5s\n"
                         "Browser Pool:\n"
                         "  available: 2\n"
                         "  closed: false\n"
                         "  size: 3\n");
  EXPECT_EQ(run.err, "");
}

TEST(SvcprobeTest, StatusColourAndMissingMembers) {
  struct Case {
    std::string body;
    std::string status_line;
    std::string uptime_line;
  };
  // Only the exact text "healthy" is green; anything else, including "Healthy", is red. A missing
  // status prints the red code around empty text, and a body of "null" counts as an object with no
  // members.
  const Case cases[] = {
      {R"({"status":"degraded","uptime":"5s"})", std::string("Status:       ") + kRed + "degraded" + kReset,
       "Uptime:       5s"},
      {R"({"status":"Healthy"})", std::string("Status:       ") + kRed + "Healthy" + kReset, "Uptime:       "},
      {R"({"other":1})", std::string("Status:       ") + kRed + kReset, "Uptime:       "},
      {"null", std::string("Status:       ") + kRed + kReset, "Uptime:       "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackServer service = HealthService({200, c.body});
    // The "-url=value" form of the option.
    ProgramRun run = Probe({"-url=" + service.url()});
    EXPECT_EQ(run.status, 0);
    // The "Browser Pool:" line is printed even when the pool is missing.
    EXPECT_EQ(run.out, "PDF Service Status\n==================\n" + c.status_line + "\n" + c.uptime_line +
                           "\nBrowser Pool:\n");
  }
}

TEST(SvcprobeTest, PoolValuesInTheirPlainForm) {
  LoopbackServer service = HealthService(
      {200, R"({"status":"healthy","browser_pool":{"big":1000000,"frac":0.25,"neg":-3,"huge":12345678901234567890,)"
            R"("none":null,"on":true,"text":"two words","list":[1,"x",null,[]],"obj":{"z":1,"a":[true]},"empty":{}}})"});
  // A double dash is accepted as well.
  ProgramRun run = Probe({"--url", service.url()});
  EXPECT_EQ(run.status, 0);
  // 14 is the length of "Browser Pool:\n", so `pool` holds just the member lines.
  std::string pool = run.out.substr(run.out.find("Browser Pool:\n") + 14);
  // Members come out in key order, and so do keys inside nested objects. Numbers are printed in
  // floating-point form, for example 1000000 as 1e+06. null prints as <nil>, arrays in brackets
  // and objects as map[...].
  EXPECT_EQ(pool,
            "  big: 1e+06\n"
            "  empty: map[]\n"
            "  frac: 0.25\n"
            "  huge: 1.2345678901234567e+19\n"
            "  list: [1 x <nil> []]\n"
            "  neg: -3\n"
            "  none: <nil>\n"
            "  obj: map[a:[true] z:1]\n"
            "  on: true\n"
            "  text: two words\n");
}

TEST(SvcprobeTest, BadAnswersExitWithOne) {
  struct Case {
    std::string name;
    Reply reply;
    std::string out_prefix;
    std::string out_suffix;
  };
  // A non-200 answer prints only the status, whatever the body. A 200 answer that fails to parse,
  // or has members of the wrong type, prints the reason and then the raw body on a second line.
  const Case cases[] = {
      {"not found", {404, "404 page not found\n"}, "Server returned non-200 status: 404\n", ""},
      {"server error", {500, R"({"status":"healthy"})"}, "Server returned non-200 status: 500\n", ""},
      {"not json", {200, "<html>oops</html>"}, "Error parsing JSON: ", "\nRaw response: <html>oops</html>\n"},
      {"empty body", {200, ""}, "Error parsing JSON: ", "\nRaw response: \n"},
      {"trailing data", {200, R"({"status":"healthy"} x)"}, "Error parsing JSON: ",
       "\nRaw response: {\"status\":\"healthy\"} x\n"},
      {"status not a text", {200, R"({"status":5})"}, "Error parsing JSON: ", "\nRaw response: {\"status\":5}\n"},
      {"pool not an object", {200, R"({"browser_pool":[1]})"}, "Error parsing JSON: ",
       "\nRaw response: {\"browser_pool\":[1]}\n"},
      {"number too large", {200, R"({"browser_pool":{"size":1e400}})"}, "Error parsing JSON: ",
       "\nRaw response: {\"browser_pool\":{\"size\":1e400}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer service = HealthService(c.reply);
    ProgramRun run = Probe({"-url", service.url()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.substr(0, c.out_prefix.size()), c.out_prefix) << run.out;
    if (c.out_suffix.empty()) {
      EXPECT_EQ(run.out, c.out_prefix);
    } else {
      // The output must be longer than prefix plus suffix, so the parse reason between them is not
      // empty.
      ASSERT_GT(run.out.size(), c.out_prefix.size() + c.out_suffix.size());
      EXPECT_EQ(run.out.substr(run.out.size() - c.out_suffix.size()), c.out_suffix) << run.out;
      // The reason sits on the first line, between the prefix and the raw body.
      EXPECT_EQ(run.out.find('\n'), run.out.size() - c.out_suffix.size()) << run.out;
    }
    EXPECT_EQ(run.err, "");
  }
}

TEST(SvcprobeTest, BodyCutShortIsAReadError) {
  Reply reply(200, R"({"status":"healthy")");
  // The header promises 100 bytes but fewer are sent before the server closes, so the body read
  // fails.
  reply.content_length = 100;
  LoopbackServer service = HealthService(reply);
  ProgramRun run = Probe({"-url", service.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("Error reading response: ")) << run.out;
  // A read error is reported on exactly one line.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;

  // A refusal is reported by its status even when its body is cut short.
  reply.status = 503;
  // The same short body with status 503: the status is checked before the body is read.
  LoopbackServer refusing = HealthService(reply);
  run = Probe({"-url", refusing.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Server returned non-200 status: 503\n");
}

TEST(SvcprobeTest, UnreachableServiceIsAConnectionError) {
  // A port with no listener, so the connection is refused.
  const std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ProgramRun run = Probe({"-url", base});
  EXPECT_EQ(run.status, 1);
  // The base appears twice: once in the tool's own message and once inside the quoted request
  // error.
  const std::string head = "Error connecting to server at " + base + "/health: Get \"" + base + "/health\": ";
  EXPECT_EQ(run.out.substr(0, head.size()), head) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nIs the service running?\n")) << run.out;
  // Two newlines: the error line and the "Is the service running?" hint.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
}

TEST(SvcprobeTest, UrlWithoutSchemeIsAConnectionError) {
  // With no scheme, "/health" is still appended to the text as given, and the request fails as a
  // connection error.
  ProgramRun run = Probe({"-url", "localhost:1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("Error connecting to server at localhost:1/health: Get \"localhost:1/health\": "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nIs the service running?\n")) << run.out;
}

// The only slow test here: the five-second limit is the tool's behaviour.
TEST(SvcprobeTest, SlowServiceTimesOutAfterFiveSeconds) {
  // The 6.5 second delay is longer than the tool's limit. When `service` is destroyed, `stopping_`
  // wakes the waiting Serve, so the test does not wait out the rest of the delay.
  LoopbackServer service = HealthService({200, R"({"status":"healthy"})", {}, std::chrono::milliseconds(6500)});
  auto start = std::chrono::steady_clock::now();
  ProgramRun run = Probe({"-url", service.url()});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("Error connecting to server at " + service.url() + "/health: ")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nIs the service running?\n")) << run.out;
  // The lower bound shows the tool waited close to five seconds. The upper bound stays below the
  // 6.5 second delay, so the answer cannot have arrived first.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6400));
}

TEST(SvcprobeTest, BaseIsUsedAsGivenAndRedirectsAreFollowed) {
  LoopbackServer service([](const std::string& path) {
    // "/health" is appended to the base unchanged, so a trailing slash yields "//health". The 302
    // answer sends the client on to /moved.
    if (path == "//health") return Reply{302, "", {{"Location", "/moved"}}};
    if (path == "/moved") return Reply{200, R"({"status":"healthy","uptime":"1s"})"};
    return Reply{404, ""};
  });
  ProgramRun run = Probe({"-url", service.url() + "/"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Exactly two requests: the redirected one and the one it led to.
  EXPECT_EQ(service.Paths(), (std::vector<std::string>{"//health", "/moved"}));
  EXPECT_NE(run.out.find("Uptime:       1s\n"), std::string::npos);
}

TEST(SvcprobeTest, CommandsAndOptions) {
  const std::string help =
      "Usage: svcprobe [command] [options]\n"
      "Commands:\n"
      "  status    Check service health and statistics (default)\n"
      "  version   Show version information\n"
      "  help      Show this help message\n"
      "Options:\n"
      "  -url      Service URL (default: http://localhost:9813)\n";
  // QUIREPRINT_VERSION must come from the build.
  const std::string version = std::string(QUIREPRINT_VERSION) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // An unknown first word prints the help and still exits 0. Only the first word is read as a
  // command, and the -version option answers before any command is looked at.
  const Case cases[] = {
      {{"help"}, help},
      {{"bogus", "status"}, help},
      {{"version"}, version},
      {{"version", "extra"}, version},
      {{"-version"}, version},
      {{"--version", "help"}, version},
      {{"-version=false", "version"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramRun run = Probe(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST(SvcprobeTest, OptionParserWritesToStandardError) {
  const std::string usage =
      "Usage of svcprobe:\n"
      "  -url string\n"
      "    \tBase URL of the PDF service (default \"http://localhost:9813\")\n"
      "  -version\n"
      "    \tPrint the version and exit\n";
  // -h is handled by the option parser: its usage goes to standard error, with exit status 0.
  ProgramRun help = Probe({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage);

  ProgramRun bad = Probe({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // An unknown option exits with status 2, and the parser follows its message with the usage.
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + usage);
}

TEST(SvcprobeTest, OptionsAfterTheCommandAreNotParsed) {
  LoopbackServer service = HealthService({200, R"({"status":"healthy"})"});
  // The option parser stops at the first word that is not an option, so "-url" after "status" is
  // never read and the default address is probed.
  ProgramRun run = Probe({"status", "-url", service.url()});
  // The default address is asked instead; whatever it answers, ours is untouched.
  EXPECT_EQ(service.TotalRequests(), 0);
  EXPECT_EQ(run.out.find(service.url()), std::string::npos) << run.out;
  // Nothing may be listening on the default address; only the connection error case is checked,
  // and only its prefix.
  if (run.status == 1 && run.out.starts_with("Error connecting")) {
    EXPECT_TRUE(run.out.starts_with("Error connecting to server at http://localhost:9813/health: ")) << run.out;
  }
}

}  // namespace
}  // namespace qp::testing
