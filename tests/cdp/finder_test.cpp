// Browser discovery: the fixed search lists and the PATH look-up.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cdp/finder.hpp"

namespace qp::cdp {
namespace {

namespace fs = std::filesystem;

// Every Linux entry has an empty environment variable, so each one is either a bare name looked up
// in PATH or an absolute path. The expected vector fixes the exact order, and that order decides
// which installed browser wins.
TEST(SearchList, LinuxOrder) {
  std::vector<std::string> got;
  for (const auto& e : LinuxSearchList()) {
    EXPECT_TRUE(e.env.empty());
    got.push_back(e.path);
  }
  const std::vector<std::string> want = {
      "chrome", "google-chrome", "/usr/bin/google-chrome", "microsoft-edge", "/usr/bin/microsoft-edge",
      "chromium", "chromium-browser", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
      "/usr/bin/chromium-browser", "/snap/bin/chromium", "/data/data/com.termux/files/usr/bin/chromium-browser",
  };
  EXPECT_EQ(got, want);
}

// The two bare names come first, each with an empty variable. Each relative install path is then
// paired with ProgramFiles, ProgramFiles(x86) and LocalAppData in turn before the next install
// path is tried.
TEST(SearchList, WindowsOrderIsPathByPathThenFolderByFolder) {
  const std::vector<SearchEntry> want = {
      {"chrome", ""},
      {"edge", ""},
      {R"(Google\Chrome\Application\chrome.exe)", "ProgramFiles"},
      {R"(Google\Chrome\Application\chrome.exe)", "ProgramFiles(x86)"},
      {R"(Google\Chrome\Application\chrome.exe)", "LocalAppData"},
      {R"(Chromium\Application\chrome.exe)", "ProgramFiles"},
      {R"(Chromium\Application\chrome.exe)", "ProgramFiles(x86)"},
      {R"(Chromium\Application\chrome.exe)", "LocalAppData"},
      {R"(Microsoft\Edge\Application\msedge.exe)", "ProgramFiles"},
      {R"(Microsoft\Edge\Application\msedge.exe)", "ProgramFiles(x86)"},
      {R"(Microsoft\Edge\Application\msedge.exe)", "LocalAppData"},
  };
  EXPECT_EQ(WindowsSearchList(), want);
}

// The fixture builds a private temporary root with subfolders a and b, which tests join into a
// colon-separated PATH string.
class PathFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qp-finder-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    root_ = ::mkdtemp(tmpl);
    fs::create_directory(root_ / "a");
    fs::create_directory(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes a small script at root/rel with mode 0755 or 0644, so tests can set executable files
  // beside plain ones. It returns the full path the finder should report.
  std::string File(const std::string& rel, bool executable) {
    fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
  std::string Dir(const std::string& rel) { return (root_ / rel).string(); }
  fs::path root_;
};

// List order outranks PATH order. chromium-browser sits later in the list than chrome, so b/chrome
// is returned even though folder a is searched first.
TEST_F(PathFolders, EarlierListEntryWinsOverEarlierPathFolder) {
  File("a/chromium-browser", true);
  std::string chrome = File("b/chrome", true);
  EXPECT_EQ(FindBrowserIn(Dir("a") + ":" + Dir("b")), chrome);
}

// For one name, folders are tried in PATH order, so the copy in a shadows the one in b.
TEST_F(PathFolders, FirstPathFolderWinsForOneName) {
  std::string first = File("a/google-chrome", true);
  File("b/google-chrome", true);
  EXPECT_EQ(FindBrowserIn(Dir("a") + ":" + Dir("b")), first);
}

// Neither a non-executable file nor a folder carrying a browser's name counts, so the search moves
// on to microsoft-edge in b.
TEST_F(PathFolders, SkipsWhatCannotBeRun) {
  File("a/chrome", false);                    // not executable
  fs::create_directory(root_ / "a/google-chrome");  // a folder
  std::string edge = File("b/microsoft-edge", true);
  EXPECT_EQ(FindBrowserIn(Dir("a") + ":" + Dir("b")), edge);
}

// With the working directory set to a, an empty element, "." or the relative "a" would each reach
// a/chrome if relative elements were searched. The nullopt result shows they are skipped, while
// the absolute folder does find it.
TEST_F(PathFolders, RelativeAndEmptyPathElementsAreNotSearched) {
  File("a/chrome", true);
  fs::path old = fs::current_path();
  fs::current_path(root_ / "a");
  EXPECT_EQ(LookPath("chrome", ":.:a"), std::nullopt);
  fs::current_path(old);
  EXPECT_EQ(LookPath("chrome", Dir("a")), Dir("a") + "/chrome");
}

// With an empty PATH only absolute list entries can match. The test skips when an earlier absolute
// entry exists on this host, because that entry would win, and also when /usr/bin/chromium is
// absent.
TEST(FindBrowser, FallsBackToAbsolutePathsOfTheList) {
  // No PATH at all: only absolute entries can match.
  auto found = FindBrowserIn("");
  for (const char* earlier : {"/usr/bin/google-chrome", "/usr/bin/microsoft-edge", "/usr/bin/google-chrome-stable"}) {
    if (fs::exists(earlier)) GTEST_SKIP() << earlier << " comes first";
  }
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium installed";
  EXPECT_EQ(found, std::optional<std::string>("/usr/bin/chromium"));
}

// The managed download comes back as an error value and is not attempted.
TEST(ManagedBrowser, NotAvailableYet) {
  auto r = GetManagedBrowser();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "managed browser download is not available");
}

}  // namespace
}  // namespace qp::cdp
