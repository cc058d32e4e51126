// quireprint run as a user would: real files, the real browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/pdf_tools.hpp"
#include "support/temp_dir.hpp"
#include "tools/run_program.hpp"

namespace qp::testing {
namespace {

namespace fs = std::filesystem;

// The help text is compared byte for byte with standard error for -h, and searched for inside
// standard error when no input is given.
const std::string kUsage =
      "PDF Generator CLI v0.5.3\n"
      "\n"
      "Usage:\n"
      "  quireprint -html input.html [options]\n"
      "  quireprint -json input.json [options]\n"
      "  quireprint -csv input.csv [options]\n"
      "\n"
      "Primary Options:\n"
      "  -add-image-file string\n"
      "    \tPath to the image file to use for replacement\n"
      "  -add-image-url string\n"
      "    \tURL to replace with an image file\n"
      "  -assets string\n"
      "    \tPath to assets directory (default \"assets\")\n"
      "  -author string\n"
      "    \tDocument author (for header)\n"
      "  -css string\n"
      "    \tPath to a CSS file, embedded after the built-in styles\n"
      "  -csv string\n"
      "    \tPath to CSV file\n"
      "  -date-format string\n"
      "    \tDate format for header/footer (date, datetime, timestamp) (default \"date\")\n"
      "  -del-image-url string\n"
      "    \tURL to remove from replacements\n"
      "  -delimiter string\n"
      "    \tCSV delimiter (default: ,) (default \",\")\n"
      "  -format string\n"
      "    \tPage format: A3, A4, A5, A6, Letter, Legal, Tabloid, A4-Landscape or a free size like \"100mm x 150mm\" (default \"A4\")\n"
      "  -html string\n"
      "    \tPath to HTML file\n"
      "  -json string\n"
      "    \tPath to JSON file (for structured table data)\n"
      "  -landscape\n"
      "    \tLandscape orientation\n"
      "  -locale string\n"
      "    \tLocale for formatting (e.g. en-US, de-DE) (default \"en-US\")\n"
      "  -out string\n"
      "    \tPath to output PDF file (default \"output.pdf\")\n"
      "  -outhtml string\n"
      "    \tSave the generated intermediate HTML to this file (useful for debugging)\n"
      "  -plain\n"
      "    \tNo header and footer (HTML and CSV input; JSON requests configure their own)\n"
      "  -subtitle string\n"
      "    \tDocument subtitle (for header)\n"
      "  -table\n"
      "    \tTreat input HTML as a table fragment\n"
      "  -templates string\n"
      "    \tPath to templates directory (default \"templates\")\n"
      "  -timezone string\n"
      "    \tTimezone for dates (e.g. Europe/Berlin)\n"
      "  -title string\n"
      "    \tDocument title (for header)\n"
      "  -v\tEnable verbose (debug) logging\n"
      "  -version\n"
      "    \tPrint the version and exit\n"
      "\n"
      "Examples:\n"
      "  quireprint -html test.html -out result.pdf -title \"My Report\"\n"
      "  quireprint -json data.json -format A4-Landscape -outhtml debug.html\n"
      "  quireprint -csv data.csv -delimiter \";\" -locale de-DE\n"
;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The file is read as raw bytes. A missing file yields an empty string instead of an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs quireprint with `dir` as its working directory.
ProgramRun Quireprint(const fs::path& dir, const std::vector<std::string>& args) {
  // NO_COLOR=1 is added to the child's environment, and the log lines below ("INF ...", "FTL ...")
  // are matched as plain text.
  return RunProgram("quireprint", args, {{"NO_COLOR", "1"}}, dir.string());
}

TEST(Quireprint, UsageVersionAndBadOptions) {
  TempDir dir;
  // -h succeeds, writes the usage only to standard error and prints nothing on standard output.
  ProgramRun help = Quireprint(fs::path(dir.path()), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, kUsage);
  EXPECT_EQ(help.out, "");

  ProgramRun none = Quireprint(fs::path(dir.path()), {});
  EXPECT_EQ(none.status, 1);
  // find is used rather than equality, so other text may surround the usage when no input is
  // given.
  EXPECT_NE(none.err.find(kUsage), std::string::npos);

  // One of the two add options is no command: still no input.
  EXPECT_EQ(Quireprint(fs::path(dir.path()), {"-add-image-url", "http://x/a.png"}).status, 1);

  ProgramRun version = Quireprint(fs::path(dir.path()), {"-version"});
  EXPECT_EQ(version.status, 0);
  // -version prints the bare version number on standard output.
  EXPECT_EQ(version.out, "0.5.3\n");

  ProgramRun bad = Quireprint(fs::path(dir.path()), {"-nope"});
  EXPECT_EQ(bad.status, 2);
  // rfind with position 0 is a prefix test: standard error must start with the parser's message,
  // and whatever follows is not checked.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\n", 0), 0u) << bad.err;
}

TEST(Quireprint, PrintsHtmlAndWritesNothingOnFailure) {
  TempDir dir;
  // The placeholder in the input is filled from -author, so "Ann" must appear in the printed text.
  std::ofstream(fs::path(dir.path()) / "in.html") << "<h1>Quarterly</h1><p>{{.Header.Author}}</p>";
  ProgramRun ok = Quireprint(fs::path(dir.path()), {"-html", "in.html", "-out", "out.pdf", "-title", "Report", "-author",
                                          "Ann", "-format", "A5", "-outhtml", "debug.html"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.err.find("INF PDF generated successfully duration="), std::string::npos) << ok.err;
  std::string pdf = Slurp(fs::path(dir.path()) / "out.pdf");
  // PdfInfo reports the page size; 420 x 595.92 points is what -format A5 must produce.
  EXPECT_NE(PdfInfo(pdf).find("420 x 595.92 pts (A5)"), std::string::npos) << PdfInfo(pdf);
  std::string text = PdfText(pdf);
  // "Page 1 of 1" comes from the footer, which is printed because -plain is not given.
  for (const char* want : {"Quarterly", "Ann", "Report", "Page 1 of 1"}) EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_NE(Slurp(fs::path(dir.path()) / "debug.html").find("<h1>Quarterly</h1>"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(dir.path()) / "out.pdf").c_str(), &st), 0);
  // Only the permission bits are compared: the output file must be readable by all and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ProgramRun bad = Quireprint(fs::path(dir.path()), {"-html", "in.html", "-out", "bad.pdf", "-format", "b5"});
  EXPECT_EQ(bad.status, 1);
  // The page format is matched case for case, so "b5" is unknown. Generation fails with exit
  // status 1, and the escaped quotes below are the log's quoting of the message.
  EXPECT_NE(bad.err.find("FTL Generation failed error=\"invalid request: unknown page format \\\"b5\\\"\""),
            std::string::npos)
      << bad.err;
  // A failed run must leave no output file behind.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "bad.pdf"));
}

TEST(Quireprint, JsonTableAndCsvInputs) {
  TempDir dir;
  std::ofstream(fs::path(dir.path()) / "t.json") << R"({"columns":[{"key":"n","label":"Name"}],"rows":[{"n":"alpha"}],"page_format":"a4"})";
  ProgramRun table = Quireprint(fs::path(dir.path()), {"-json", "t.json", "-out", "t.pdf", "-format", "Letter"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::string pdf = Slurp(fs::path(dir.path()) / "t.pdf");
  // The file asks for "a4", but -format Letter wins: 612 x 792 points is Letter.
  EXPECT_NE(PdfInfo(pdf).find("612 x 792 pts"), std::string::npos) << "an explicit -format overrides the file";
  EXPECT_NE(PdfText(pdf).find("alpha"), std::string::npos);

  // A file in Latin-1, not UTF-8: its bytes print as replacement characters
  // instead of leaving the browser's DevTools answer (and the program) hanging.
  std::ofstream(fs::path(dir.path()) / "latin1.csv") << "name,city\nJ\xFCrgen,K\xF6ln\n";
  // -plain drops the header and footer, so only the table text is in the PDF.
  ProgramRun latin1 = Quireprint(fs::path(dir.path()), {"-csv", "latin1.csv", "-out", "l.pdf", "-plain"});
  ASSERT_EQ(latin1.status, 0) << latin1.err;
  // Only the first name is checked.
  EXPECT_NE(PdfText(Slurp(fs::path(dir.path()) / "l.pdf")).find("J\xEF\xBF\xBDrgen"), std::string::npos);

  std::ofstream(fs::path(dir.path()) / "d.csv") << "name;qty\nbeta;2\n";
  ProgramRun csv = Quireprint(fs::path(dir.path()), {"-csv", "d.csv", "-delimiter", ";", "-out", "c.pdf", "-plain"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::string text = PdfText(Slurp(fs::path(dir.path()) / "c.pdf"));
  EXPECT_NE(text.find("beta"), std::string::npos);
  // The absence of "Page 1" shows that -plain printed no footer.
  EXPECT_EQ(text.find("Page 1"), std::string::npos) << "-plain prints no bands";

  std::ofstream(fs::path(dir.path()) / "list.json") << "[1, 2]";
  // A top-level array is no table request, so probing the file fails with status 1.
  ProgramRun probe = Quireprint(fs::path(dir.path()), {"-json", "list.json"});
  EXPECT_EQ(probe.status, 1);
  EXPECT_NE(probe.err.find("FTL Failed to probe JSON file"), std::string::npos) << probe.err;
}

TEST(Quireprint, ImageCommandsEditTheStore) {
  TempDir dir;
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // The bytes are written in binary mode so that none of them is altered on the way to disk.
  std::ofstream(fs::path(dir.path()) / "logo.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  // The two add options together form one command. It runs in `dir`, so the store file
  // image_replacements.json is created there.
  ProgramRun add = Quireprint(fs::path(dir.path()), {"-add-image-url", "https://x.test/logo.png", "-add-image-file", "logo.png"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.err.find("INF Image replacement added successfully url=https://x.test/logo.png"), std::string::npos);
  std::string file = Slurp(fs::path(dir.path()) / "image_replacements.json");
  // The store is a JSON object indented by two spaces, with no trailing newline, mapping the URL
  // to a base64 data URL of the file's bytes.
  EXPECT_EQ(file, "{\n  \"https://x.test/logo.png\": \"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==\"\n}");

  ProgramRun del = Quireprint(fs::path(dir.path()), {"-del-image-url", "https://x.test/logo.png"});
  ASSERT_EQ(del.status, 0) << del.err;
  // Deleting the only entry leaves an empty object, not a deleted file.
  EXPECT_EQ(Slurp(fs::path(dir.path()) / "image_replacements.json"), "{}");

  // A missing image file makes the add command fail with status 1.
  ProgramRun missing = Quireprint(fs::path(dir.path()), {"-add-image-url", "u", "-add-image-file", "nope.png"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("FTL Failed to add image replacement"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace qp::testing
