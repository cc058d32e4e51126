// Launch failures with stand-in programs (no browser needed): each fails
// with a clear error and leaves neither a process nor a profile folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/runtime.hpp"
#include "cdp/browser.hpp"
#include "cdp/process.hpp"

namespace qp::cdp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh folder set as TMPDIR, so the profile root that a launch would use lies
// inside it and can be inspected and deleted afterwards.
class LaunchFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qp-launch-test-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Writes an executable shell script under tmp_. Launching it lets each test choose how the
  // program started as the browser behaves.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Runs Browser::Launch on rt_ and blocks until it finishes. Only the headless flag is passed,
  // together with the chosen startup timeout.
  Result<std::shared_ptr<Browser>> Launch(std::string exe, std::chrono::milliseconds timeout = 20s) {
    LaunchOptions o;
    o.executable = std::move(exe);
    o.flags = {{"headless", {}}};
    o.startup_timeout = timeout;
    return rt_.Run(Browser::Launch(rt_, std::move(o)));
  }
  // A failed launch leaves no trace when the profile root is either absent or empty.
  bool NoProfilesLeft() { return !fs::exists(ProfileRoot()) || fs::is_empty(ProfileRoot()); }

  std::string tmp_;
  Runtime rt_{2};
};

// A path containing a slash fails with the operating system's error text. A bare name fails during
// the PATH look-up, before any process exists.
TEST_F(LaunchFailure, MissingProgram) {
  auto r = Launch(tmp_ + "/no-such-browser");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to start browser " + tmp_ + "/no-such-browser: No such file or directory");
  EXPECT_TRUE(NoProfilesLeft());
  auto bare = Launch("no-such-browser-anywhere-on-path");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "failed to start browser no-such-browser-anywhere-on-path: not found in PATH");
}

// The script writes to stderr and exits, and that output must be carried into the error so the
// cause reaches the caller.
TEST_F(LaunchFailure, ProgramExitsWithoutAnnouncing) {
  auto r = Launch(Script("quits", "echo 'cannot open display' >&2\nexit 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "browser exited before announcing its DevTools endpoint (browser output: cannot open display)");
  EXPECT_TRUE(NoProfilesLeft());
}

// The script would sleep 3s and then touch the marker. With a 500ms timeout, the launch has to
// fail long before the script would finish.
TEST_F(LaunchFailure, ProgramThatNeverAnnouncesIsKilled) {
  // The marker file shows whether the program outlived its launch.
  std::string marker = tmp_ + "/outlived";
  auto start = std::chrono::steady_clock::now();
  auto r = Launch(Script("hangs", "echo starting >&2\nsleep 3\ntouch " + marker), 500ms);
  ASSERT_FALSE(r);
  // The 500ms timeout is written as "0.5s", followed by the output collected so far.
  EXPECT_EQ(r.error().text(),
            "browser did not announce its DevTools endpoint within 0.5s (browser output: starting)");
  // The 2500ms bound allows for cleanup but stays under the script's 3s sleep, so the launch did
  // not wait for the script to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(NoProfilesLeft());
  // This waits past the script's 3s sleep. If the shell or its sleep had survived the kill, touch
  // would have created the marker.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(marker)) << "the whole process group was killed";
}

// Here TMPDIR ends in a slash, yet ProfileRoot still joins it with a single separator.
TEST(ProfileDir, EightHexDigitsInAPrivateFolderUnderTMPDIR) {
  char tmpl[] = "/tmp/qp-profile-test-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", (tmp + "/").c_str(), 1);
  EXPECT_EQ(ProfileRoot(), tmp + "/quireprint-browsers");
  // Two calls must give different folders. Each is named by eight lowercase hex digits, sits
  // directly under the root and has mode 0700.
  auto a = MakeProfileDir();
  auto b = MakeProfileDir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& d : {*a, *b}) {
    EXPECT_EQ(fs::path(d).parent_path(), fs::path(ProfileRoot()));
    std::string name = fs::path(d).filename();
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // RemoveProfileDir deletes the profile folder itself, not just its contents.
  RemoveProfileDir(*a);
  EXPECT_FALSE(fs::exists(*a));

  // Someone else's link in a shared temporary folder is not followed.
  fs::remove_all(ProfileRoot());
  // The root is replaced by a symlink to a real folder. MakeProfileDir must refuse it rather than
  // create a profile through the link.
  fs::create_directory_symlink(tmp, ProfileRoot());
  auto c = MakeProfileDir();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "profile folder " + ProfileRoot() + " is not a folder owned by this user");
  fs::remove_all(tmp);
  ::unsetenv("TMPDIR");
}

TEST(ProfileDir, FoldersOfBrowsersThatDiedUnclosedAreSweptAway) {
  char tmpl[] = "/tmp/qp-sweep-test-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  fs::create_directories(ProfileRoot());
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // A pid that is certainly gone: a child that has been reaped.
  pid_t gone = ::fork();
  // The child exits at once and waitpid reaps it, so its pid no longer names a running child.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Creates a profile folder and, when lock is non-empty, a SingletonLock symlink whose target
  // text has the form host-pid.
  auto make = [&](const std::string& name, const std::string& lock) {
    fs::create_directory(fs::path(ProfileRoot()) / name);
    if (!lock.empty()) fs::create_symlink(lock, fs::path(ProfileRoot()) / name / "SingletonLock");
  };
  // This folder has a lock naming this host and the reaped pid. It is the only folder expected to
  // be swept.
  make("0000dead", std::string(host) + "-" + std::to_string(gone));
  make("0000a11e", std::string(host) + "-" + std::to_string(::getpid()));  // still running
  make("0000b007", "");                                                     // browser starting
  make("0000f0e1", "otherhost-" + std::to_string(gone));                    // another machine's
  // Making a fresh profile folder also sweeps the existing folders under the root.
  auto fresh = MakeProfileDir();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_FALSE(fs::exists(fs::path(ProfileRoot()) / "0000dead"));
  // These are kept: a lock naming a live pid, a folder with no lock yet, and a lock naming another
  // host, whose pid cannot be checked here.
  for (const char* kept : {"0000a11e", "0000b007", "0000f0e1"}) {
    EXPECT_TRUE(fs::exists(fs::path(ProfileRoot()) / kept)) << kept;
  }
  fs::remove_all(tmp);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qp::cdp
