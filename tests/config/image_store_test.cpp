/*
 * Tests for ImageStore, which reads an image file, works out its type from its bytes, and keeps
 * the result as a data URI under a URL in a JSON table file. NewImageStore reads the table once
 * when the store opens. AddImage and RemoveImage rewrite the file. GetReplacements hands out
 * shared snapshots that follow later changes to the file. The fixture gives each test a scratch
 * folder, a fixed umask and a captured log. The tests check the exact file text, permissions,
 * links, error texts, reloading, and writers in other threads and processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "config/image_store.hpp"
#include "pdf/data_uri.hpp"

namespace qp::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The length is passed explicitly because the bytes contain NULs, and building from a plain char
// pointer would stop at the first one. The store's sniffing classifies these 29 bytes as
// image/png, as the first case below expects.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);

// A scratch folder holding the table file; the umask is fixed so that the
// permission bits of new files do not depend on the caller's.
class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qp-images-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place and returns null on failure. The fatal
    // assertion then stops the test before its body runs.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    table_ = (dir_ / "image_replacements.json").string();
    // umask returns the previous mask, which TearDown puts back. With 022, newly created files
    // come out 0644, the mode several tests expect.
    old_umask_ = ::umask(022);
    // With colour off, log lines are plain text, so substrings such as "WRN ..." can be matched
    // exactly.
    log::SetColor(false);
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is reset before the fixture goes away.
    log::SetSink(nullptr);
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  // The ofstream is a temporary, destroyed at the end of the statement. The file is therefore
  // flushed and closed before the path is returned.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Returns the file's bytes unchanged, or an empty string when it cannot be opened.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Masking with 07777 drops the file-type bits and keeps permission and special bits. stat
  // follows links, so a link reports its target's mode.
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // On failure this records a non-fatal failure and returns null, so each caller still needs its
  // own ASSERT_TRUE before using the store.
  std::shared_ptr<ImageStore> Open() {
    auto store = NewImageStore(table_);
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : nullptr;
  }
  std::string Logged() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  fs::path dir_;
  std::string table_;
  mode_t old_umask_ = 0;
  // Guards log_, because the sink may be called from a thread other than the test's.
  std::mutex log_mu_;
  std::string log_;
};

// The stored type comes from the contents, never from the name. For example, the empty "empty.png"
// is stored as text/plain.
TEST_F(ImageStoreTest, AddImageStoresSniffedType) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;  // as stored, parameters included
  };
  const std::vector<Case> cases = {
      {"logo.png", kPNG + "rest", "image/png"},
      {"photo.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), "image/jpeg"},
      {"anim.gif", "GIF89a\x01\x00\x01\x00", "image/gif"},
      {"pic.webp", std::string("RIFF\x1A\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"icon.bmp", std::string("BM\x3A\0\0\0", 6), "image/bmp"},
      {"favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"declared.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/xml; charset=utf-8"},
      {"bare.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>", "text/plain; charset=utf-8"},
      {"notes.txt", "just words\n", "text/plain; charset=utf-8"},
      {"blob.bin", std::string("\x01\x02\x00\xFEpayload", 11), "application/octet-stream"},
      // Only the first 512 bytes count: a binary byte after them is not seen.
      {"late.txt", std::string(512, 'a') + std::string("\0", 1), "text/plain; charset=utf-8"},
      {"empty.png", "", "text/plain; charset=utf-8"},
  };
  auto store = Open();
  ASSERT_TRUE(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "https://cdn.example.com/" + c.name;
    // The URL differs per case, so each case adds a new entry instead of replacing the previous
    // one.
    auto added = store->AddImage(url, Put(c.name, c.bytes));
    ASSERT_TRUE(added) << added.error().text();
    auto table = store->GetReplacements();
    // A count of exactly one shows the key is the URL as given, with nothing normalised.
    ASSERT_EQ(table->count(url), 1u);
    EXPECT_EQ(table->at(url), "data:" + c.type + ";base64," + Base64Encode(c.bytes));
    // What the request filter later makes of it.
    auto uri = pdf::parseDataURI(table->at(url));
    ASSERT_TRUE(uri) << uri.error().text();
    // The filter's parser reports the type without parameters. For example, "text/plain;
    // charset=utf-8" cut at ';' gives "text/plain".
    EXPECT_EQ(uri->mime_type, c.type.substr(0, c.type.find(';')));
    EXPECT_EQ(uri->data, c.bytes);
  }
  // A later process reads back exactly what was stored.
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  // A second store reads only the file, so equality shows the table survives a write and a fresh
  // read unchanged.
  EXPECT_EQ(*reopened->GetReplacements(), *store->GetReplacements());
  EXPECT_EQ(reopened->GetReplacements()->size(), cases.size());
}

TEST_F(ImageStoreTest, FileIsWrittenExactly) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string gif = Put("a.gif", "GIF87a");
  const std::string txt = Put("b.txt", "hi");
  // Added out of order; the URL is stored exactly as given, blanks included.
  ASSERT_TRUE(store->AddImage("https://z.example/q?a=1&b=<2>", gif));
  ASSERT_TRUE(store->AddImage(" https://a.example/logo.png", txt));
  ASSERT_TRUE(store->AddImage("https://m.example/\xC3\xA9", gif));
  const std::string want =
      "{\n"
      "  \" https://a.example/logo.png\": \"data:text/plain; charset=utf-8;base64,aGk=\",\n"
      "  \"https://m.example/\xC3\xA9\": \"data:image/gif;base64,R0lGODdh\",\n"
      "  \"https://z.example/q?a=1\\u0026b=\\u003c2\\u003e\": \"data:image/gif;base64,R0lGODdh\"\n"
      "}";
  EXPECT_EQ(Slurp(table_), want);
  // 0644 follows from the umask 022 set in SetUp.
  EXPECT_EQ(ModeOf(table_), 0644);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // The lock file stays beside the table after writing; nothing else new appears.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("image_replacements.json", "image_replacements.json.lock",
                                                     "a.gif", "b.txt"));

  // The last entry removed leaves an empty object.
  ASSERT_TRUE(store->RemoveImage(" https://a.example/logo.png"));
  ASSERT_TRUE(store->RemoveImage("https://m.example/\xC3\xA9"));
  ASSERT_TRUE(store->RemoveImage("https://z.example/q?a=1&b=<2>"));
  // An empty table is written as "{}" with no line breaks.
  EXPECT_EQ(Slurp(table_), "{}");
}

TEST_F(ImageStoreTest, RewriteKeepsPermissionsAndFollowsLinks) {
  // The table kept elsewhere and linked into place: the link stays a link.
  const std::string real = Put("real.json", "{}");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // The relative target is resolved against the link's own folder, so it names the file created
  // just above.
  fs::create_symlink("real.json", table_);
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->AddImage("u", Put("x.png", kPNG)));
  EXPECT_TRUE(fs::is_symlink(table_));
  // The rewrite goes through the link to its target and keeps the target's 0600 instead of taking
  // the umask's 0644.
  EXPECT_EQ(ModeOf(real), 0600);
  EXPECT_THAT(Slurp(real), HasSubstr("\"u\": \"data:image/png;base64,"));
}

TEST_F(ImageStoreTest, RemoveImage) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Removing from a store without a file still writes one.
  ASSERT_TRUE(store->RemoveImage("https://nowhere.example/x.png"));
  EXPECT_EQ(Slurp(table_), "{}");

  ASSERT_TRUE(store->AddImage("keep", Put("k.gif", "GIF89a")));
  ASSERT_TRUE(store->AddImage("drop", Put("d.gif", "GIF89a")));
  ASSERT_TRUE(store->RemoveImage("drop"));
  const std::string after = Slurp(table_);
  EXPECT_EQ(after, "{\n  \"keep\": \"data:image/gif;base64,R0lGODlh\"\n}");
  // A URL that is not stored leaves the table as it was.
  ASSERT_TRUE(store->RemoveImage("never-added"));
  // Removing an absent key rewrites the same bytes.
  EXPECT_EQ(Slurp(table_), after);
  EXPECT_EQ(store->GetReplacements()->size(), 1u);
}

TEST_F(ImageStoreTest, OpenReadsWhatTheFileHolds) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    size_t entries;
    std::string error;  // empty when opening succeeds
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0, ""},
      {"empty", "", 0, ""},
      {"blanks", " \n\t\r\n", 0, ""},
      {"empty object", "{}", 0, ""},
      {"null", "null", 0, ""},
      {"two entries", "{\"a\": \"data:image/png;base64,AA==\", \"b\": \"data:,x\"}", 2, ""},
      {"later key wins", "{\"a\": \"data:1\", \"a\": \"data:2\"}", 1, ""},
      {"wrapped table", "{\"replacements\": {\"a\": \"data:image/png;base64,AA==\"}}", 0,
       "wrong JSON type for [\"replacements\"]: expected string, found object"},
      {"array", "[]", 0, "wrong JSON type for the top-level value: expected object, found array"},
      {"number value", "{\"a\": 1}", 0, "wrong JSON type for [\"a\"]: expected string, found number"},
      {"trailing data", "{} {}", 0, "malformed JSON"},
      {"cut short", "{\"a\": \"data:", 0, "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove on a missing path returns false without throwing, so every case starts with no
    // file.
    fs::remove(table_);
    if (c.content) Put("image_replacements.json", *c.content);
    auto store = NewImageStore(table_);
    if (!c.error.empty()) {
      ASSERT_FALSE(store);
      // StartsWith because the error text may carry detail after the stated prefix.
      EXPECT_THAT(store.error().text(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->GetReplacements()->size(), c.entries);
  }
  // A folder where the file should be is not a missing file.
  fs::remove(table_);
  // A directory at the table's path fails to open with a read error; it is not treated like the
  // missing case above.
  fs::create_directory(table_);
  auto dir = NewImageStore(table_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read " + table_ + ": is a directory");
}

TEST_F(ImageStoreTest, MissingFileIsCreatedOnFirstAdd) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->GetReplacements()->empty());
  // Opening a missing table does not create it; only a write does.
  EXPECT_FALSE(fs::exists(table_));
  ASSERT_TRUE(store->AddImage("u", Put("i.png", kPNG)));
  EXPECT_TRUE(fs::exists(table_));
  EXPECT_EQ(ModeOf(table_), 0644);
}

TEST_F(ImageStoreTest, ErrorTexts) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string missing = (dir_ / "nope.png").string();
  const std::string folder = (dir_ / "folder").string();
  fs::create_directory(folder);
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string huge = Put("huge.bin", "");
  // Resizing an empty file to one byte past the limit makes a file of that length without writing
  // its bytes.
  fs::resize_file(huge, kMaxImageFileSize + 1);

  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "failed to read file: open " + missing + ": no such file or directory"},
      {folder, "failed to read file: not a regular file: " + folder},
      // Refused at once instead of waiting for a writer to appear.
      {fifo, "failed to read file: not a regular file: " + fifo},
      {"/dev/zero", "failed to read file: not a regular file: /dev/zero"},
      {huge, "failed to read file: image file too large: " + huge + " (limit 20 MiB)"},
  };
  for (const Case& c : cases) {
    auto added = store->AddImage("u", c.file);
    ASSERT_FALSE(added) << c.file;
    EXPECT_EQ(added.error().text(), c.error);
  }
  auto missing_err = store->AddImage("u", missing);
  // The error wraps the not-exist error, so callers can test its kind with Is, not only its text.
  EXPECT_TRUE(Is(missing_err.error(), ErrNotExist()));
  // None of the failed adds created the table file.
  EXPECT_FALSE(fs::exists(table_));

  // The largest file allowed still goes in.
  fs::resize_file(huge, kMaxImageFileSize);
  ASSERT_TRUE(store->AddImage("big", huge));
  EXPECT_EQ(store->GetReplacements()->at("big").size(),
            std::string("data:application/octet-stream;base64,").size() + Base64EncodedLength(kMaxImageFileSize));

  // A table in a place that cannot be written.
  Put("plain", "x");
  // Built directly, without NewImageStore, so nothing is read at construction. The parent path
  // "plain" is a regular file.
  ImageStore nowhere((dir_ / "plain" / "image_replacements.json").string());
  auto saved = nowhere.AddImage("u", Put("i.png", kPNG));
  ASSERT_FALSE(saved);
  // The error names the lock file, so the lock is taken before the table is read or written.
  EXPECT_EQ(saved.error().text(), "open " + (dir_ / "plain").string() + "/image_replacements.json.lock: not a directory");
}

TEST_F(ImageStoreTest, WriterRefusesToOverwriteABrokenFile) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string broken = "{\"hand\": \"data:image/png;base64,AA==\",";
  Put("image_replacements.json", broken);
  // The file broke after the store opened. AddImage reads it again before writing, refuses, and
  // leaves the broken text as it was.
  auto added = store->AddImage("u", Put("i.png", kPNG));
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().text(), StartsWith("malformed JSON"));
  EXPECT_EQ(Slurp(table_), broken);
}

TEST_F(ImageStoreTest, ReloadsWhenTheFileChanges) {
  auto reader = Open();
  auto writer = Open();
  ASSERT_TRUE(reader && writer);
  EXPECT_TRUE(reader->GetReplacements()->empty());

  ASSERT_TRUE(writer->AddImage("a", Put("a.gif", "GIF89a")));
  ASSERT_TRUE(writer->AddImage("b", Put("b.gif", "GIF87a")));
  // This snapshot is kept to check later that reloading replaces the table instead of changing it
  // in place.
  auto seen = reader->GetReplacements();
  EXPECT_EQ(seen->size(), 2u);

  // Removed by another writer: gone here too, and the old snapshot is intact.
  ASSERT_TRUE(writer->RemoveImage("a"));
  EXPECT_EQ(*reader->GetReplacements(), (ImageReplacements{{"b", "data:image/gif;base64,R0lGODdh"}}));
  // The earlier snapshot still holds both entries after the reader reloaded.
  EXPECT_EQ(seen->size(), 2u);

  // A hand edit made in place.
  Put("image_replacements.json", "{\"c\": \"data:,1\"}");
  EXPECT_EQ(*reader->GetReplacements(), (ImageReplacements{{"c", "data:,1"}}));
}

TEST_F(ImageStoreTest, SeesAChangeThatKeepsSizeInodeAndTimestamp) {
  // Two edits within one tick of the file system's clock look alike to a
  // status query: same inode, same size, same modification time.
  Put("image_replacements.json", "{\"u\": \"data:,1\"}");
  struct stat before;
  ASSERT_EQ(::stat(table_.c_str(), &before), 0);
  auto reader = Open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->GetReplacements()->at("u"), "data:,1");

  {
    std::fstream f(table_, std::ios::in | std::ios::out | std::ios::binary);
    // In {"u": "data:,1"} offset 13 is the digit 1, which becomes 2 while the length stays the
    // same.
    f.seekp(13);
    f.put('2');
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Restores the old access and modification times; flags 0 makes it act on the file a link would
  // point to.
  ASSERT_EQ(::utimensat(AT_FDCWD, table_.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(::stat(table_.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  // These asserts establish that inode, size and timestamp really are unchanged. Only the bytes
  // differ, yet the reader must return the new value.
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_EQ(reader->GetReplacements()->at("u"), "data:,2");
}

// A mounted ConfigMap: the file is a link through "..data", a link to a
// timestamped folder; an update writes a new folder and swaps "..data" over
// to it in one rename, then removes the old folder. The new file has the
// same size, and here even the same modification time, as the old one.
TEST_F(ImageStoreTest, FollowsAMountedConfigMapUpdate) {
  const std::string mount = (dir_ / "mount").string();
  fs::create_directories(mount);
  // Each version is written into a folder of its own. A temporary link to that folder is renamed
  // over "..data", so the switch is a single rename.
  auto publish = [&](const std::string& version, const std::string& json, const struct timespec* mtime) {
    const fs::path folder = fs::path(mount) / ("..2026_01_01_00_00_0" + version);
    fs::create_directories(folder);
    std::ofstream(folder / "image_replacements.json", std::ios::binary) << json;
    if (mtime) {
      struct timespec times[2] = {*mtime, *mtime};
      // Giving every later version the first file's timestamp leaves the timestamp no use for
      // spotting the change.
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "image_replacements.json").c_str(), times, 0), 0);
    }
    const fs::path tmp = fs::path(mount) / "..data_tmp";
    fs::create_directory_symlink(folder.filename(), tmp);
    ASSERT_EQ(::rename(tmp.c_str(), (fs::path(mount) / "..data").c_str()), 0);
  };
  publish("1", "{\"u\": \"data:,1\"}", nullptr);
  // The table path is created once and always resolves through whatever "..data" currently points
  // to.
  fs::create_symlink("..data/image_replacements.json", fs::path(mount) / "image_replacements.json");
  struct stat first;
  ASSERT_EQ(::stat((fs::path(mount) / "image_replacements.json").c_str(), &first), 0);

  auto store = NewImageStore(mount + "/image_replacements.json");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->GetReplacements()->at("u"), "data:,1");

  const struct {
    const char* version;
    const char* value;
  } updates[] = {{"2", "2"}, {"3", "3"}, {"4", "1"}};
  std::string previous = "1";
  for (const auto& u : updates) {
    publish(u.version, std::string("{\"u\": \"data:,") + u.value + "\"}", &first.st_mtim);
    // The previous version's folder is removed only after "..data" has moved away from it.
    fs::remove_all(fs::path(mount) / ("..2026_01_01_00_00_0" + previous));
    previous = u.version;
    EXPECT_EQ((*store)->GetReplacements()->at("u"), std::string("data:,") + u.value) << "update " << u.version;
  }
}

TEST_F(ImageStoreTest, BrokenFileKeepsTheLastGoodTable) {
  Put("image_replacements.json", "{\"u\": \"data:,good\"}");
  auto reader = Open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->GetReplacements()->at("u"), "data:,good");

  // The write cuts the text off inside a string value, so the file no longer parses.
  Put("image_replacements.json", "{\"u\": \"data:,bro");
  // Repeated reads return the last good table rather than failing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->GetReplacements()->at("u"), "data:,good");
  // One warning for the broken version, not one per document.
  const std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr("WRN Failed to reload image replacements, keeping the previous table error="));
  // HasSubstr above proves at least one warning, and equal first and last positions prove there is
  // only one.
  EXPECT_EQ(logged.find("WRN"), logged.rfind("WRN")) << logged;
  EXPECT_THAT(logged, HasSubstr("path=" + table_));

  Put("image_replacements.json", "{\"u\": \"data:,mended\"}");
  // Once the file parses again, its new contents replace the kept table.
  EXPECT_EQ(reader->GetReplacements()->at("u"), "data:,mended");
}

TEST_F(ImageStoreTest, ReaderFollowsAWriterInAnotherStore) {
  constexpr int kImages = 40;
  std::vector<std::string> files;
  // Each file differs in length: the 29-byte header plus i*37 bytes. For example, img3.png is 29 +
  // 111 = 140 bytes.
  for (int i = 0; i < kImages; ++i) files.push_back(Put("img" + std::to_string(i) + ".png", kPNG + std::string(i * 37, 'x')));
  auto reader = Open();
  auto writer = Open();
  ASSERT_TRUE(reader && writer);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread read_loop([&] {
    size_t last = 0;
    while (!done.load()) {
      auto table = reader->GetReplacements();
      // Entries are only ever added, so a table never shrinks, and every
      // value it holds decodes.
      if (table->size() < last) failures++;
      last = table->size();
      for (const auto& [url, uri] : *table) {
        // A value that fails to parse would mean the reader took in a partly written table.
        if (!pdf::parseDataURI(uri)) failures++;
      }
    }
  });
  for (int i = 0; i < kImages; ++i) {
    auto added = writer->AddImage("https://img.example/" + std::to_string(i), files[i]);
    EXPECT_TRUE(added) << added.error().text();
  }
  // Set only after every add has returned, so the reader's last passes see the finished table.
  done = true;
  read_loop.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reader->GetReplacements()->size(), static_cast<size_t>(kImages));
  // An empty log shows that no reload in the reader failed while the file was being rewritten.
  EXPECT_EQ(Logged(), "");
}

TEST_F(ImageStoreTest, ConcurrentWriterProcessesKeepEachOthersEntries) {
  constexpr int kWriters = 3;
  constexpr int kImagesEach = 15;
  const std::string image = Put("shared.png", kPNG);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child uses _exit so it skips the test framework's exit handlers and destructors
    // inherited from the parent. Exit code 2 marks a failed open and 3 a failed add.
    if (pid == 0) {
      // Each process opens its own store, as separate command runs do.
      auto store = NewImageStore(table_);
      if (!store) ::_exit(2);
      for (int i = 0; i < kImagesEach; ++i) {
        // Keys such as "w1/7" differ across processes, so none overwrites another.
        if (!(*store)->AddImage("w" + std::to_string(w) + "/" + std::to_string(i), image)) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = Open();
  ASSERT_TRUE(store);
  // All 3 × 15 = 45 entries are present. Each add therefore built on the entries other processes
  // had written before it, rather than on its own stale copy.
  EXPECT_EQ(store->GetReplacements()->size(), static_cast<size_t>(kWriters * kImagesEach));
}

}  // namespace
}  // namespace qp::config
