// The browser setup tool run as a program: with a browser on PATH, and with
// none, fetching the managed browser from a loopback archive server into a
// fake home folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"
#include "tools/loopback_server.hpp"
#include "tools/run_program.hpp"

namespace qp::testing {
namespace {

namespace fs = std::filesystem;

// Google Test builds a new fixture for each test, so every test gets a fresh home folder with all
// the archives below rewritten.
class ChromefetchTest : public ::testing::Test {
 protected:
  ChromefetchTest() {
    fs::create_directories(home_ / "bin");
    // Links that stay inside the folder the browser runs from are kept.
    std::vector<ArchiveItem> good = FakeBrowserBuild();
    // Relative to its own folder, so it resolves to locales/en-US.pak.
    good.push_back({"chrome-linux/locales/default.pak", ArchiveItem::Symlink, "en-US.pak"});
    good.push_back({"chrome-linux/here", ArchiveItem::Symlink, "."});
    // Traced from locales: ".." is chrome-linux, "here" is chrome-linux again, "locales/.."
    // returns to chrome-linux, ending at chrome-linux/chrome. The test reads it back and expects
    // the script.
    good.push_back({"chrome-linux/locales/up", ArchiveItem::Symlink, "../here/locales/../chrome"});
    WriteArchive(home_ / "good.zip", good, ArchiveFormat::Zip);
    WriteArchive(home_ / "good.tar.gz", good, ArchiveFormat::TarGz);
    std::vector<ArchiveItem> evil = FakeBrowserBuild();
    // WriteArchive stores this path as given, so the entry climbs two levels above wherever the
    // archive is unpacked.
    evil.push_back({"chrome-linux/../../escaped", ArchiveItem::File, "gotcha"});
    WriteArchive(home_ / "evil.zip", evil, ArchiveFormat::Zip);
    // Inside the unpacked archive, but outside once its top folder is dropped.
    std::vector<ArchiveItem> up = FakeBrowserBuild();
    // Unpacked as is, this resolves to "escaped" beside chrome-linux. Once the top folder is
    // dropped, chromium-1321438/up resolves to .cache/quireprint/escaped, which the failure test
    // checks for.
    up.push_back({"chrome-linux/up", ArchiveItem::Symlink, "../escaped"});
    WriteArchive(home_ / "up.tar.gz", up, ArchiveFormat::TarGz);
    // Each link alone stays inside; followed one after the other they leave.
    std::vector<ArchiveItem> chain = FakeBrowserBuild();
    chain.push_back({"chrome-linux/locales/self", ArchiveItem::Symlink, "."});
    // Collapsing the text alone, "self/../.." becomes "..", which from locales is chrome-linux and
    // looks inside. Following "self" first gives locales, then two levels up leaves the copy.
    chain.push_back({"chrome-linux/locales/out", ArchiveItem::Symlink, "self/../.."});
    WriteArchive(home_ / "chain.zip", chain, ArchiveFormat::Zip);
    std::vector<ArchiveItem> loop = FakeBrowserBuild();
    // Two links that point at each other never resolve; the failure case accepts a refusal naming
    // either one.
    loop.push_back({"chrome-linux/a", ArchiveItem::Symlink, "b"});
    loop.push_back({"chrome-linux/b", ArchiveItem::Symlink, "a"});
    WriteArchive(home_ / "loop.tar.gz", loop, ArchiveFormat::TarGz);
    // Has a .zip name but no archive contents, for the "cannot read archive" case.
    WriteFile(home_ / "junk.zip", "this is not an archive");
  }

  // Serves the archives written above under /<name>; anything else is 404.
  LoopbackServer ArchiveServer() {
    // The handler maps a request path straight onto the home folder, so "/good.zip" serves
    // home_/good.zip.
    return LoopbackServer([this](const std::string& path) {
      std::string file = home_.path() + path;
      // Paths holding ".." are refused, so only files inside the home folder are served.
      if (path.find("..") == std::string::npos && fs::is_regular_file(file)) return Reply{200, ReadFile(file)};
      return Reply{404, "not here"};
    });
  }

  // Runs the tool with no installed browser in sight and the download URLs given.
  ProgramRun Fetch(const std::string& hosts, std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace leaves keys the caller already passed untouched, so a test's own
    // QUIREPRINT_BROWSER_SHA256 overrides the default entry below.
    env.emplace("HOME", home_.path());
    // PATH holds only the empty bin folder, so no browser is found there unless a test writes one.
    env.emplace("PATH", home_ / "bin");
    env.emplace("QUIREPRINT_SKIP_BROWSER_SEARCH", "1");
    env.emplace("QUIREPRINT_BROWSER_HOSTS", hosts);
    env.emplace("QUIREPRINT_BROWSER_SHA256", std::nullopt);
    env.emplace("NO_COLOR", "1");
    return RunProgram("chromefetch", {}, env);
  }

  // The location every test expects for the managed browser's executable.
  std::string Executable() const { return home_ / ".cache/quireprint/chromium-1321438/chrome"; }

  // The last two stdout lines of every successful run, whether it downloaded or reused.
  std::string SuccessTail() const {
    return "Browser downloaded to: " + Executable() + "\nrun: export CHROMIUM_PATH=" + Executable() + "\n";
  }

  TempDir home_;
};

TEST_F(ChromefetchTest, ReportsBrowserOnPathWithoutDownloading) {
  // With the search left enabled, the tool finds this script on PATH and stops there.
  const std::string browser = home_ / "bin/chromium";
  WriteFile(browser, "#!/bin/sh\nexit 0\n", 0755);
  LoopbackServer server = ArchiveServer();
  ProgramRun run = RunProgram("chromefetch", {},
                              {{"HOME", home_.path()},
                               {"PATH", home_ / "bin"},
                               {"QUIREPRINT_SKIP_BROWSER_SEARCH", std::nullopt},
                               {"QUIREPRINT_BROWSER_HOSTS", server.url() + "/good.zip"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Checking for browser...\nFound browser at: " + browser + "\n");
  EXPECT_EQ(run.err, "");
  // Zero requests and no .cache folder prove the download path was never taken.
  EXPECT_EQ(server.TotalRequests(), 0);
  EXPECT_FALSE(fs::exists(home_ / ".cache"));
}

TEST_F(ChromefetchTest, DownloadsUnpacksAndReusesTheManagedBrowser) {
  // Both archive formats must unpack to the same result. Clearing .cache and making a new server
  // each pass keeps request counts per format.
  for (const char* archive : {"/good.zip", "/good.tar.gz"}) {
    SCOPED_TRACE(archive);
    fs::remove_all(home_ / ".cache");
    LoopbackServer server = ArchiveServer();
    // The first host fails; the second one is used.
    const std::string hosts = server.url() + "/missing.zip," + server.url() + archive;
    ProgramRun first = Fetch(hosts);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(first.out.starts_with("Checking for browser...\nBrowser not found. Downloading...\n")) << first.out;
    EXPECT_NE(first.out.find("Downloading browser: 100%\n"), std::string::npos) << first.out;
    EXPECT_TRUE(first.out.ends_with(SuccessTail())) << first.out;
    // No digest is pinned: the one warn line names the archive's digest.
    const std::string digest = Sha256Hex(ReadFile(home_.path() + archive));
    // The digest in the warning is the hash of the exact bytes served, read from the same file the
    // server sends.
    const std::string warning = " WRN Browser archive not checked, no digest pinned in QUIREPRINT_BROWSER_SHA256 path=" +
                                Executable() + " sha256=" + digest + " url=" + server.url() + archive + "\n";
    ASSERT_TRUE(first.err.ends_with(warning)) << first.err;
    // All that is allowed before the warning is a clock time such as "3:07PM".
    EXPECT_TRUE(std::regex_match(first.err.substr(0, first.err.size() - warning.size()),
                                 std::regex("(1[0-2]|[1-9]):[0-5][0-9](AM|PM)")))
        << first.err;
    // The top folder is gone, the rest is in place with its permissions.
    struct stat st {};
    ASSERT_EQ(::stat(Executable().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // This read, and the link reads after it, check that the links were recreated inside the copy
    // and still resolve to their targets.
    EXPECT_EQ(ReadFile(home_ / ".cache/quireprint/chromium-1321438/locales/en-US.pak"), "pak");
    EXPECT_EQ(ReadFile(home_ / ".cache/quireprint/chromium-1321438/locales/default.pak"), "pak");
    EXPECT_EQ(ReadFile(home_ / ".cache/quireprint/chromium-1321438/locales/up"), kWorkingBrowserScript);
    // Nothing temporary is left next to the copy.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home_ / ".cache/quireprint")) {
      left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // The lock file stays beside the copy after a successful run.
    EXPECT_EQ(left, (std::vector<std::string>{"chromium-1321438", "chromium-1321438.lock"}));

    // A second run finds the working copy and downloads nothing.
    ProgramRun second = Fetch(hosts);
    EXPECT_EQ(second.status, 0);
    // The second run still prints the "not found" line but makes no request, so the count for this
    // archive stays at 1.
    EXPECT_EQ(second.out, "Checking for browser...\nBrowser not found. Downloading...\n" + SuccessTail());
    EXPECT_EQ(server.Requests(archive), 1);
  }
}

TEST_F(ChromefetchTest, BrokenCopyIsDownloadedAgain) {
  LoopbackServer server = ArchiveServer();
  const std::string hosts = server.url() + "/good.zip";
  ASSERT_EQ(Fetch(hosts).status, 0);
  // The start test expects the working script's output, so this copy fails it and forces a fresh
  // download.
  WriteFile(Executable(), "#!/bin/sh\necho '<html>broken</html>'\n", 0755);
  WriteFile(home_ / ".cache/quireprint/chromium-1321438/stale-file", "x");
  ProgramRun run = Fetch(hosts);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(server.Requests("/good.zip"), 2);
  EXPECT_EQ(ReadFile(Executable()), kWorkingBrowserScript);
  // The stale file being gone shows the folder was replaced as a whole, not unpacked over the old
  // copy.
  EXPECT_FALSE(fs::exists(home_ / ".cache/quireprint/chromium-1321438/stale-file"));
}

TEST_F(ChromefetchTest, FailuresExitWithTwo) {
  LoopbackServer server = ArchiveServer();
  const std::string good = server.url() + "/good.zip";
  struct Case {
    std::string name;
    std::string hosts;
    std::optional<std::string> digest;
    std::vector<std::string> in_error;
  };
  // "every host fails" separates hosts with a space instead of a comma, and its error must list
  // each URL joined by "; ".
  const Case cases[] = {
      {"every host fails",
       server.url() + "/a.zip " + server.url() + "/b.zip",
       std::nullopt,
       {"failed to download browser: " + server.url() + "/a.zip: ", "; " + server.url() + "/b.zip: ", "404"}},
      {"no server", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.zip", std::nullopt,
       {"failed to download browser: http://127.0.0.1:"}},
      {"plain http elsewhere", "http://example.invalid/chrome-linux.zip", std::nullopt,
       {"failed to download browser: http://example.invalid/chrome-linux.zip: refusing plain http"}},
      {"other scheme", "file:///etc/passwd", std::nullopt, {"failed to download browser: file:///etc/passwd: refusing"}},
      {"digest mismatch", good, std::string(64, '0'), {"failed to download browser: " + good + ": archive digest "}},
      {"bad digest setting", good, "abc", {"invalid browser archive digest \"abc\""}},
      {"path traversal", server.url() + "/evil.zip", std::nullopt,
       {"failed to unpack browser: refusing archive entry \"chrome-linux/../../escaped\""}},
      {"not an archive", server.url() + "/junk.zip", std::nullopt, {"failed to unpack browser: cannot read archive"}},
      {"symlink out of the final folder", server.url() + "/up.tar.gz", std::nullopt,
       {"failed to unpack browser: refusing archive entry \"chrome-linux/up\": symlink points outside the folder"}},
      {"symlinks leaving one after the other", server.url() + "/chain.zip", std::nullopt,
       {"failed to unpack browser: refusing archive entry \"chrome-linux/locales/out\": symlink points outside"}},
      {"symlink loop", server.url() + "/loop.tar.gz", std::nullopt,
       {"failed to unpack browser: refusing archive entry \"chrome-linux/", "symlink points outside the folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest given here overrides the fixture's default entry for QUIREPRINT_BROWSER_SHA256.
    ProgramRun run = Fetch(c.hosts, {{"QUIREPRINT_BROWSER_SHA256", c.digest}});
    EXPECT_EQ(run.status, 2);
    // 58 is the length of the two lines, 24 plus 34, so stdout must begin with them.
    EXPECT_EQ(run.out.substr(0, 58), "Checking for browser...\nBrowser not found. Downloading...\n");
    EXPECT_EQ(run.out.find("Browser downloaded to"), std::string::npos);
    EXPECT_TRUE(run.err.ends_with("\n"));
    // Each failure must be reported as exactly one line on standard error.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    for (const std::string& part : c.in_error) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(home_ / ".cache/quireprint/chromium-1321438"));
    EXPECT_FALSE(fs::exists(home_ / ".cache/escaped"));
    EXPECT_FALSE(fs::exists(home_ / ".cache/quireprint/escaped"));
    // Nothing half-unpacked is left behind either.
    if (fs::exists(home_ / ".cache/quireprint")) {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(home_ / ".cache/quireprint")) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"chromium-1321438.lock"});
    }
  }
}

TEST_F(ChromefetchTest, MatchingDigestIsAccepted) {
  LoopbackServer server = ArchiveServer();
  // The pinned digest is given in upper case, so it is accepted in either case. An empty err also
  // means no unpinned-digest warning was printed.
  std::string digest = ToUpper(Sha256Hex(ReadFile(home_ / "good.zip")));
  ProgramRun run = Fetch(server.url() + "/good.zip", {{"QUIREPRINT_BROWSER_SHA256", digest}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with(SuccessTail()));
  EXPECT_EQ(run.err, "");
}

TEST_F(ChromefetchTest, TwoProcessesDownloadOnce) {
  LoopbackServer server = ArchiveServer();
  const std::string hosts = server.url() + "/good.zip";
  // Both runs start at once. A single request shows that only one of them downloaded and the other
  // ended up with the same copy.
  auto a = std::async(std::launch::async, [&] { return Fetch(hosts); });
  auto b = std::async(std::launch::async, [&] { return Fetch(hosts); });
  ProgramRun ra = a.get();
  ProgramRun rb = b.get();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_TRUE(ra.out.ends_with(SuccessTail()));
  EXPECT_TRUE(rb.out.ends_with(SuccessTail()));
  EXPECT_EQ(server.Requests("/good.zip"), 1);
}

// The start test's expectation holds for the real browser: a copy that
// runs it passes and is reused without a download.
TEST_F(ChromefetchTest, RealBrowserPassesTheStartTest) {
  // The copy is written before the tool runs and passes the start test when /usr/bin/chromium is
  // installed, so zero requests means it was reused.
  WriteFile(Executable(), "#!/bin/sh\nexec /usr/bin/chromium \"$@\"\n", 0755);
  LoopbackServer server = ArchiveServer();
  ProgramRun run = Fetch(server.url() + "/good.zip");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Checking for browser...\nBrowser not found. Downloading...\n" + SuccessTail());
  EXPECT_EQ(server.TotalRequests(), 0);
}

}  // namespace
}  // namespace qp::testing
