// The image store file shared by the command-line program, which adds and
// removes entries, and a running server, which prints documents that use
// them. The file is always whole for a reader that looks at any moment, no
// entry is lost, also when several programs write at once, and the server's
// next document shows each change.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "pdf/barcodes/barcodes.hpp"
#include "support/pdf_tools.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "tools/run_program.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStoreName = "image_replacements.json";

// The table a store file holds, or the reason it is not one.
Result<std::map<std::string, std::string>> ParseStore(const std::string& text) {
  if (text.empty()) return Error("empty file");
  auto value = ParseWholeValue(text);
  if (!value) return Error("not JSON: " + value.error().text());
  if (!value->is_object()) return Error("not an object");
  std::map<std::string, std::string> table;
  for (const auto& [key, v] : value->get_object()) {
    if (!v.is_string()) return Error("a value that is not text under " + std::string(key));
    table.emplace(std::string(key), std::string(v.get_string()));
  }
  return table;
}

// A picture of its own size, so that the PDF tells which one was printed.
struct Picture {
  int side;
  std::string file;
};

class ImageStoreRace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "srv";
    // The file is there from the start, so that the server and the program
    // both find it in the working folder, whatever else lies on the machine.
    WriteFile(dir_ + "/" + kStoreName, "{}");
    ASSERT_TRUE(server_.Start(dir_, {{"BROWSER_POOL_SIZE", "1"}, {"TMPDIR", tmp_.path()}})) << server_.Log();
  }

  Picture MakePicture(int side) {
    pdf::barcodes::Options o;
    o.Width = side;
    o.Height = side;
    auto png = pdf::barcodes::GeneratePNG(pdf::barcodes::kQR, "picture " + std::to_string(side), o);
    EXPECT_TRUE(png) << png.error().text();
    Picture p{side, tmp_ / ("picture-" + std::to_string(side) + ".png")};
    WriteFile(p.file, png ? *png : "");
    return p;
  }

  ProgramRun Quireprint(const std::vector<std::string>& args) {
    return RunProgram("quireprint", args, {{"NO_COLOR", "1"}}, dir_);
  }

  // The sides of the pictures in a document that shows every URL of `urls`.
  std::set<int> PrintedSides(const std::vector<std::string>& urls) {
    std::string html;
    for (const auto& u : urls) html += "<img src=\\\"" + u + "\\\">";
    HttpAnswer a = server_.Post("/api/v1/pdf/generate", R"({"html":")" + html + R"("})");
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
    std::string list = PdfTool("pdfimages -list", a.body);
    std::set<int> sides;
    static const std::regex row(R"(\n +[0-9]+ +[0-9]+ +image +([0-9]+) +([0-9]+) )");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), row); it != std::sregex_iterator(); ++it) {
      if ((*it)[1] == (*it)[2]) sides.insert(std::stoi((*it)[1]));
    }
    return sides;
  }

  std::string StorePath() const { return dir_ + "/" + kStoreName; }

  TempDir tmp_;
  std::string dir_;
  ServerProcess server_;
};

TEST_F(ImageStoreRace, ChangesAreWholeKeptAndSeenByTheNextDocument) {
  const std::vector<std::string> urls = {"https://images.test/a.png", "https://images.test/b.png",
                                         "http://images.test/c.png?v=1&w=2", "https://images.test/d.png"};
  std::map<int, Picture> pictures;
  for (int side : {40, 56, 72, 88, 104}) pictures[side] = MakePicture(side);

  // A reader that looks at the file as often as it can while it changes.
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] {
    int reads = 0;
    std::string broken;
    while (!stop) {
      auto table = ParseStore(ReadFile(StorePath()));
      ++reads;
      if (!table && broken.empty()) broken = table.error().text();
    }
    return std::make_pair(reads, broken);
  });

  struct Step {
    bool add;
    int url;
    int side;  // the picture added
  } steps[] = {
      {true, 0, 40},  {true, 1, 56},  {true, 2, 72},  {false, 1, 0}, {true, 3, 88},  {true, 1, 104},
      {false, 0, 0},  {true, 2, 40},  {false, 3, 0},  {false, 3, 0}, {true, 0, 56},  {false, 2, 0},
      {false, 1, 0},  {false, 0, 0},  {true, 3, 72},
  };
  std::map<std::string, int> expected;  // url -> side
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const std::string& url = urls[s.url];
    SCOPED_TRACE("step " + std::to_string(i) + (s.add ? ": add " : ": remove ") + url);
    ProgramRun run = s.add ? Quireprint({"-add-image-url", url, "-add-image-file", pictures[s.side].file})
                           : Quireprint({"-del-image-url", url});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(s.add ? "Image replacement added successfully" : "Image replacement removed successfully"),
              std::string::npos)
        << run.err;
    if (s.add) {
      expected[url] = s.side;
    } else {
      expected.erase(url);
    }

    auto table = ParseStore(ReadFile(StorePath()));
    ASSERT_TRUE(table) << table.error().text();
    std::set<std::string> keys, want_keys;
    for (const auto& [k, v] : *table) {
      keys.insert(k);
      EXPECT_EQ(v.rfind("data:image/png;base64,", 0), 0u) << k;
    }
    for (const auto& [k, side] : expected) want_keys.insert(k);
    EXPECT_EQ(keys, want_keys);

    std::set<int> want_sides;
    for (const auto& [k, side] : expected) want_sides.insert(side);
    EXPECT_EQ(PrintedSides(urls), want_sides) << "the document printed right after the change";
  }

  stop = true;
  auto [reads, broken] = reader.get();
  EXPECT_EQ(broken, "") << "a reader saw a file that was not whole";
  EXPECT_GT(reads, 100);
}

TEST_F(ImageStoreRace, ProgramsWritingAtOnceLoseNoEntry) {
  Picture p = MakePicture(48);
  constexpr int kWriters = 8;
  // Two entries that the writers below must keep, one that one of them removes.
  ASSERT_EQ(Quireprint({"-add-image-url", "https://keep.test/1", "-add-image-file", p.file}).status, 0);
  ASSERT_EQ(Quireprint({"-add-image-url", "https://gone.test/1", "-add-image-file", p.file}).status, 0);

  std::vector<std::future<ProgramRun>> runs;
  for (int i = 0; i < kWriters; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return Quireprint({"-add-image-url", "https://many.test/" + std::to_string(i), "-add-image-file", p.file});
    }));
  }
  runs.push_back(std::async(std::launch::async, [&] { return Quireprint({"-del-image-url", "https://gone.test/1"}); }));
  for (auto& r : runs) {
    ProgramRun run = r.get();
    EXPECT_EQ(run.status, 0) << run.err;
  }

  auto table = ParseStore(ReadFile(StorePath()));
  ASSERT_TRUE(table) << table.error().text();
  std::set<std::string> keys;
  for (const auto& [k, v] : *table) keys.insert(k);
  std::set<std::string> want = {"https://keep.test/1"};
  for (int i = 0; i < kWriters; ++i) want.insert("https://many.test/" + std::to_string(i));
  EXPECT_EQ(keys, want);
  // Nothing but the store and its lock file is left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == kStoreName || name == std::string(kStoreName) + ".lock" || name == "server.log") << name;
  }
  EXPECT_EQ(PrintedSides({"https://many.test/3", "https://gone.test/1"}), std::set<int>{48});
}

}  // namespace
}  // namespace qp::testing
