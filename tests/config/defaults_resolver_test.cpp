/*
 * Tests where a configuration file is looked for and how the PDF defaults file is read. A scratch
 * tree serves as working directory, executable folder and home folder. ResolveConfigPath is
 * checked against combinations of files present in them, and the path helpers it relies on are
 * checked on their own. LoadPDFDefaults combines that search with a JSON reader. Its errors name
 * the offending key path or the file operation that failed.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/pdf_defaults.hpp"
#include "config/resolver.hpp"

namespace qp::config {
namespace {

namespace fs = std::filesystem;

// A scratch tree that is also the working directory while a test runs:
//   <root>/work          working directory
//   <root>/bin           the executable's folder
//   <root>/home          the home folder
class ScratchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qp-config-XXXXXX").string();
    // mkdtemp rewrites the template in place, so the string's buffer then holds the real folder
    // name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    old_cwd_ = fs::current_path();
    // Relative expectations are resolved against work, so the fixture changes directory here and
    // TearDown changes back before removing the tree.
    fs::current_path(root_ / "work");
    // HOME is remembered so that tests which set it, or empty it, leave the environment as they
    // found it.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(root_);
  }

  // Creates <root>/<rel> with `content`, making its folders.
  std::string Put(const std::string& rel, const std::string& content = "{}") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

  // The executable and home folders are passed explicitly, so the search ignores the real binary
  // location and user.
  ConfigSearchPlaces Places() const {
    return ConfigSearchPlaces{(root_ / "bin").string(), (root_ / "home").string()};
  }
  std::string Root() const { return root_.string(); }

  fs::path root_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

using Resolve = ScratchTree;

// The search order is: work itself, work/config, bin/config, config beside bin reached as bin/..,
// then the dot-folder in home. Each case drops the earlier winners to expose the next. With
// nothing present, the bare name comes back unchanged.
TEST_F(Resolve, SearchOrder) {
  const std::string name = "pdf_defaults.json";
  const std::string cwd_file = "work/" + name;
  const std::string cwd_config = "work/config/" + name;
  const std::string exe_config = "bin/config/" + name;
  const std::string beside_exe = "config/" + name;
  const std::string home = "home/.zorpagemint/" + name;
  struct Case {
    std::vector<std::string> present;
    std::string want;  // relative to the working directory or absolute
  };
  const std::vector<Case> cases = {
      {{}, name},
      {{cwd_file, cwd_config, exe_config, beside_exe, home}, name},
      {{cwd_config, exe_config, beside_exe, home}, "config/" + name},
      {{exe_config, beside_exe, home}, Root() + "/bin/config/" + name},
      {{beside_exe, home}, Root() + "/config/" + name},  // normalised, without "bin/.."
      {{home}, Root() + "/home/.zorpagemint/" + name},
      {{cwd_file, exe_config}, name},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const std::string& p : cases[i].present) Put(p);
    EXPECT_EQ(ResolveConfigPath(name, Places()), cases[i].want) << i;
    for (const std::string& p : cases[i].present) fs::remove(root_ / p);
  }
}

TEST_F(Resolve, AbsoluteAndFolderNames) {
  Put("bin/config/x.json");
  // An absolute name is never searched for, present or not.
  EXPECT_EQ(ResolveConfigPath("/nonexistent/dir/x.json", Places()), "/nonexistent/dir/x.json");
  // A relative name with folders that is missing: only its last element is searched for.
  EXPECT_EQ(ResolveConfigPath("sub/dir/x.json", Places()), Root() + "/bin/config/x.json");
  Put("work/sub/dir/x.json");
  EXPECT_EQ(ResolveConfigPath("sub/dir/x.json", Places()), "sub/dir/x.json");
  // A folder counts as existing.
  fs::create_directories(root_ / "home/.zorpagemint/d.json");
  EXPECT_EQ(ResolveConfigPath("d.json", Places()), Root() + "/home/.zorpagemint/d.json");
}

// An unknown executable or home folder is left out of the search, so files there are not found and
// the name comes back as given.
TEST_F(Resolve, UnknownPlacesAreSkipped) {
  Put("bin/config/x.json");
  Put("home/.zorpagemint/y.json");
  EXPECT_EQ(ResolveConfigPath("x.json", ConfigSearchPlaces{}), "x.json");
  EXPECT_EQ(ResolveConfigPath("y.json", ConfigSearchPlaces{(root_ / "bin").string(), std::nullopt}), "y.json");
  EXPECT_EQ(ResolveConfigPath("x.json", ConfigSearchPlaces{std::nullopt, (root_ / "home").string()}), "x.json");
}

TEST_F(Resolve, DefaultPlacesComeFromTheProcess) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ConfigSearchPlaces places = DefaultConfigSearchPlaces();
  ASSERT_TRUE(places.executable_dir);
  // The default executable folder comes from /proc/self/exe with its links resolved.
  EXPECT_EQ(*places.executable_dir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(places.home_dir, (root_ / "home").string());
  Put("home/.zorpagemint/z.json");
  // Without a places argument, ResolveConfigPath uses the default places, so it sees HOME as set
  // above.
  EXPECT_EQ(ResolveConfigPath("z.json"), Root() + "/home/.zorpagemint/z.json");
  // Without HOME the password database still names a home folder.
  ::setenv("HOME", "", 1);
  ConfigSearchPlaces fallback = DefaultConfigSearchPlaces();
  ASSERT_TRUE(fallback.home_dir);
  EXPECT_FALSE(fallback.home_dir->empty());
}

// CleanPath drops "." and repeated slashes, resolves "..", never climbs above a leading "/" and
// gives "." for an empty path. BasePath returns the last element without resolving "..", so "a/.."
// gives "..".
TEST(PathHelpers, CleanJoinBase) {
  struct Case {
    std::string in, clean, base;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"a/b/../c", "a/c", "c"},
      {"/a/b/../../..", "/", ".."},
      {"../a/./b//", "../a/b", "b"},
      {"/", "/", "/"},
      {"a/..", ".", ".."},
      {"x.json", "x.json", "x.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << c.in;
  }
  // JoinPath cleans its result, so ".." removes bin and gives /opt/app/config/x.json.
  EXPECT_EQ(JoinPath({"/opt/app/bin", "..", "config", "x.json"}), "/opt/app/config/x.json");
  EXPECT_EQ(JoinPath({"config", "x.json"}), "config/x.json");
}

using Defaults = ScratchTree;

// Keys match regardless of case, as with "Default_Format", "MARGINS" and "WIDTH". Format names
// keep their exact spelling, so "A4" and "A4 " are separate entries. A null format and any field
// left out read as zero, and unknown keys are skipped even when they hold out-of-range numbers.
TEST_F(Defaults, LoadsEveryKeyWithoutRegardToCase) {
  std::string path = Put("work/d.json", R"({
    "Default_Format": "A5-landscape",
    "formats": {"A4": {"width": 8, "height": 12}, "tiny": {"WIDTH": 1}, "gone": null, "A4 ": {"height": 3}},
    "MARGINS": {"top": 0.5, "Left": 1},
    "print_background": true, "scale": 0.9, "landscape": true,
    "unknown": [1e400, {"deep": "x"}]
  })");
  auto d = LoadPDFDefaults(path);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->DefaultFormat, "A5-landscape");
  ASSERT_EQ((*d)->Formats.size(), 4u);
  EXPECT_EQ((*d)->Formats.at("A4").Width, 8.0);
  EXPECT_EQ((*d)->Formats.at("A4").Height, 12.0);
  EXPECT_EQ((*d)->Formats.at("tiny").Width, 1.0);
  EXPECT_EQ((*d)->Formats.at("tiny").Height, 0.0);
  EXPECT_EQ((*d)->Formats.at("gone").Width, 0.0);
  EXPECT_EQ((*d)->Formats.at("A4 ").Height, 3.0);
  EXPECT_EQ((*d)->Margins.Top, 0.5);
  EXPECT_EQ((*d)->Margins.Left, 1.0);
  EXPECT_EQ((*d)->Margins.Bottom, 0.0);
  EXPECT_TRUE((*d)->PrintBackground);
  EXPECT_EQ((*d)->Scale, 0.9);
  EXPECT_TRUE((*d)->Landscape);

  // A file holding null is an empty record, not a failure.
  auto null_file = LoadPDFDefaults(Put("work/n.json", " null\n"));
  ASSERT_TRUE(null_file);
  EXPECT_EQ((*null_file)->Scale, 0.0);
}

// The bare name goes through the search and finds work/config/pdf_defaults.json. HOME points
// inside the tree so a real user's file cannot match first.
TEST_F(Defaults, FoundThroughTheSearch) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  Put("work/config/pdf_defaults.json", R"({"scale": 2})");
  auto d = LoadPDFDefaults("pdf_defaults.json");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->Scale, 2.0);
}

TEST_F(Defaults, Failures) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  struct Case {
    std::string content;
    std::string error;
  };
  // Type errors name the key path, for example formats["A4"].width. 1e400 is out of range only in
  // a known number field. Malformed input reports an unexpected end or the offset of data after
  // the first value.
  const Case cases[] = {
      {"[]", "failed to parse defaults: wrong JSON type for the top-level value: expected object, found array"},
      {R"({"scale":"x"})", "failed to parse defaults: wrong JSON type for scale: expected number, found string"},
      {R"({"formats":{"A4":{"width":"8"}}})",
       "failed to parse defaults: wrong JSON type for formats[\"A4\"].width: expected number, found string"},
      {R"({"margins":[]})", "failed to parse defaults: wrong JSON type for margins: expected object, found array"},
      {R"({"scale":1e400})", "failed to parse defaults: number out of range for scale"},
      {"", "failed to parse defaults: malformed JSON: unexpected end of input"},
      {"{} {}", "failed to parse defaults: malformed JSON: data after the value at offset 3"},
      {"{\"scale\":", "failed to parse defaults: malformed JSON: unexpected end of input"},
  };
  for (const Case& c : cases) {
    auto d = LoadPDFDefaults(Put("work/bad.json", c.content));
    ASSERT_FALSE(d) << c.content;
    EXPECT_EQ(d.error().text(), c.error);
  }
  // A missing file gives a wrapped error whose cause keeps the bare open failure text for callers
  // that inspect it.
  auto missing = LoadPDFDefaults("missing_defaults.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to read defaults file: open missing_defaults.json: no such file or directory");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->text(), "open missing_defaults.json: no such file or directory");

  // A folder found by the search opens without error but fails at the read, so the message says
  // read rather than open.
  fs::create_directories(root_ / "work/folder.json");
  auto folder = LoadPDFDefaults("folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "failed to read defaults file: read folder.json: is a directory");
}

}  // namespace
}  // namespace qp::config
