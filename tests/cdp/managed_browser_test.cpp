// Unpacking browser archives, the download lock and the start test, without
// a network.

#include "cdp/managed_browser.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace qp::testing {
namespace {

namespace fs = std::filesystem;
using cdp::UnpackArchive;

// lstat reports a symlink's own mode rather than its target's, which the S_ISLNK check below
// depends on.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The same items are written once as zip and once as tar.gz, so both readers must agree on
// contents, modes, links and implied folders.
TEST(UnpackArchiveTest, UnpacksFilesFoldersAndLinksInBothFormats) {
  // The run entry asks for set-id bits and write for everyone. "./implicit/deep" has no folder
  // entries of its own. The links point up one level and to "."; both stay inside top.
  const std::vector<ArchiveItem> items = {
      {"top/", ArchiveItem::Dir, "", 0755},
      {"top/run", ArchiveItem::File, "#!/bin/sh\n", 06777},
      {"top/lib/", ArchiveItem::Dir, "", 0700},
      {"top/lib/data.bin", ArchiveItem::File, std::string("\0\1\2", 3), 0640},
      {"top/./implicit/deep/file", ArchiveItem::File, "deep", 0644},
      {"top/lib/link", ArchiveItem::Symlink, "../run", 0777},
      {"top/same", ArchiveItem::Symlink, ".", 0777},
  };
  for (ArchiveFormat format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    SCOPED_TRACE(format == ArchiveFormat::Zip ? "zip" : "tar.gz");
    TempDir dir;
    WriteArchive(dir / "a", items, format);
    fs::create_directory(dir / "out");
    // Unpacks into an out folder that already exists and is empty.
    Result<void> r = UnpackArchive(dir / "a", dir / "out");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ReadFile(dir / "out/top/run"), "#!/bin/sh\n");
    // Executable bits stay; set-id bits and write access for others go.
    EXPECT_EQ(ModeOf(dir / "out/top/run") & 07777, 0755u);
    EXPECT_EQ(ModeOf(dir / "out/top/lib/data.bin") & 07777, 0640u);
    EXPECT_EQ(ReadFile(dir / "out/top/lib/data.bin"), std::string("\0\1\2", 3));
    // The "./" element is dropped, and the missing folders implicit and deep are created on the
    // way.
    EXPECT_EQ(ReadFile(dir / "out/top/implicit/deep/file"), "deep");
    EXPECT_TRUE(S_ISLNK(ModeOf(dir / "out/top/lib/link")));
    // Reading through the link reaches top/run, which shows the relative target "../run" was kept.
    EXPECT_EQ(ReadFile(dir / "out/top/lib/link"), "#!/bin/sh\n");
  }
}

// A tar hard link to top/file becomes a second name for the same file, so the file's link count is
// 2.
TEST(UnpackArchiveTest, HardLinkInsideTheFolder) {
  TempDir dir;
  WriteArchive(dir / "a",
               {{"top/file", ArchiveItem::File, "shared", 0644}, {"top/again", ArchiveItem::Hardlink, "top/file"}},
               ArchiveFormat::TarGz);
  fs::create_directory(dir / "out");
  ASSERT_TRUE(UnpackArchive(dir / "a", dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out/top/again"), "shared");
  EXPECT_EQ(fs::hard_link_count(dir / "out/top/file"), 2u);
}

// Every case must fail without touching anything outside out. The sibling file keeps its text,
// nothing appears beside out, and the absolute entry is not created.
TEST(UnpackArchiveTest, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    std::vector<ArchiveItem> items;
    ArchiveFormat format;
    std::string error_part;
  };
  // In the write-through case the link to "." is itself allowed. Only writing top/l/x is refused,
  // because top/l does not open as a plain folder.
  const Case cases[] = {
      {"dot-dot", {{"top/../../outside", ArchiveItem::File, "x"}}, ArchiveFormat::Zip,
       "refusing archive entry \"top/../../outside\": path leaves the folder"},
      {"leading dot-dot", {{"../outside", ArchiveItem::File, "x"}}, ArchiveFormat::TarGz, "path leaves the folder"},
      {"absolute", {{"/tmp/qp-absolute-entry", ArchiveItem::File, "x"}}, ArchiveFormat::TarGz,
       "path leaves the folder"},
      {"symlink up", {{"top/l", ArchiveItem::Symlink, "../../outside"}}, ArchiveFormat::TarGz,
       "symlink points outside the folder"},
      {"absolute symlink", {{"top/l", ArchiveItem::Symlink, "/etc/passwd"}}, ArchiveFormat::Zip,
       "symlink points outside the folder"},
      {"write through symlink",
       {{"top/", ArchiveItem::Dir, "", 0755},
        {"top/l", ArchiveItem::Symlink, "."},
        {"top/l/x", ArchiveItem::File, "x"}},
       ArchiveFormat::TarGz,
       "cannot open folder \"top/l\""},
      {"hard link out", {{"top/h", ArchiveItem::Hardlink, "../outside"}}, ArchiveFormat::TarGz,
       "link target leaves the folder"},
      {"fifo", {{"top/pipe", ArchiveItem::Fifo, ""}}, ArchiveFormat::TarGz, "not a file, folder or link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "outside", "original");
    WriteArchive(dir / "a", c.items, c.format);
    // out is nested two levels deep, so an entry that climbs out, such as "top/../../outside",
    // would resolve to dir/unpack/outside, which the check below watches.
    fs::create_directories(dir / "unpack/out");
    Result<void> r = UnpackArchive(dir / "a", dir / "unpack/out");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    EXPECT_EQ(ReadFile(dir / "outside"), "original");
    EXPECT_FALSE(fs::exists(dir / "unpack/outside"));
    EXPECT_FALSE(fs::exists("/tmp/qp-absolute-entry"));
  }
}

// A file with a zip signature but a bad body, a tar.gz without entries and a missing path all
// fail. An archive that yields nothing counts as a failure.
TEST(UnpackArchiveTest, UnreadableArchives) {
  TempDir dir;
  fs::create_directory(dir / "out");
  WriteFile(dir / "junk", "PK\3\4 this is no zip");
  WriteArchive(dir / "empty", {}, ArchiveFormat::TarGz);
  for (const char* name : {"junk", "empty", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(UnpackArchive(dir / name, dir / "out"));
  }
}

// other_can_lock opens the file independently and tries a non-blocking exclusive flock. It
// succeeds only while nobody else holds the lock.
TEST(FileLockTest, ExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  const std::string path = dir / "x.lock";
  auto other_can_lock = [&] {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool got = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return got;
  };
  {
    Result<cdp::FileLock> lock = cdp::FileLock::Acquire(path);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(other_can_lock());
    // Moving transfers the held lock. It stays held after the move and is released only when moved
    // leaves scope at the closing brace.
    cdp::FileLock moved = std::move(*lock);
    EXPECT_FALSE(other_can_lock());
  }
  EXPECT_TRUE(other_can_lock());
  // Acquire fails when the lock file's folder does not exist.
  EXPECT_FALSE(cdp::FileLock::Acquire(dir / "no/such/folder/x.lock"));
}

// A program passes only if it prints an HTML document with an empty body. Content in the body, a
// crash or no output at all fail, and PassesStartTest reports each failure as false.
TEST(StartTestTest, OnlyTheEmptyDocumentPasses) {
  TempDir dir;
  struct Case {
    std::string script;
    bool passes;
  };
  // The second script prints only when its arguments contain --headless, --dump-dom and
  // about:blank in that order.
  const Case cases[] = {
      {kWorkingBrowserScript, true},
      // Arguments reach the executable: a browser run without them would not dump the page.
      {"#!/bin/sh\ncase \"$*\" in *--headless*--dump-dom*about:blank*) echo '<html><head></head><body></body></html>';; esac\n",
       true},
      {"#!/bin/sh\necho '<html><head></head><body>x</body></html>'\n", false},
      {"#!/bin/sh\necho 'Segmentation fault' >&2\nexit 139\n", false},
      {"#!/bin/sh\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WriteFile(dir / "chrome", c.script, 0755);
    EXPECT_EQ(cdp::PassesStartTest(dir / "chrome", std::chrono::seconds(20)), c.passes);
  }
  // A missing file or a file without execute permission yields false rather than an error.
  EXPECT_FALSE(cdp::PassesStartTest(dir / "missing", std::chrono::seconds(20)));
  WriteFile(dir / "not-executable", kWorkingBrowserScript, 0644);
  EXPECT_FALSE(cdp::PassesStartTest(dir / "not-executable", std::chrono::seconds(20)));
}

// The background sleep keeps the output pipe open, so waiting for end of output alone would take
// 30s. Finishing in under 10s shows the 300ms timeout ends the test.
TEST(StartTestTest, HungBrowserIsKilledAtTheTimeout) {
  TempDir dir;
  // The helper keeps the output pipe open, as browser helper processes do.
  WriteFile(dir / "chrome", "#!/bin/sh\nsleep 30 &\nsleep 30\n", 0755);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cdp::PassesStartTest(dir / "chrome", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qp::testing
