// The real server program on a free loopback port with one real browser,
// spoken to over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/pdf_tools.hpp"
#include "support/server_process.hpp"
#include "tools/run_program.hpp"

namespace qp::testing {
namespace {

namespace fs = std::filesystem;

using Answer = HttpAnswer;

// One server process is shared by every test of the suite, started once with a one-browser pool
// and MAX_CONTENT_SIZE of 100000, so each test must leave its directory as it found it.
class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pid in the directory name keeps concurrent test runs from sharing a directory.
    dir_ = fs::temp_directory_path() / ("qp-server-test-" + std::to_string(::getpid()));
    server_ = new ServerProcess;
    // FAIL() here records a fatal failure for the suite; server_ is still set, so
    // TearDownTestSuite still deletes it.
    if (!server_->Start(dir_, {{"BROWSER_POOL_SIZE", "1"}, {"MAX_CONTENT_SIZE", "100000"}})) {
      FAIL() << "server did not start: " << server_->Log();
    }
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(dir_);
  }

  static std::string Log() { return server_->Log(); }
  static Answer Get(const std::string& path) { return server_->Get(path); }
  static Answer Post(const std::string& path, const std::string& body) { return server_->Post(path, body); }

  // static inline lets the static helpers reach the shared server without an out-of-class
  // definition.
  static inline fs::path dir_;
  static inline ServerProcess* server_ = nullptr;
};

// Settings no pool can work with end the start-up with a fatal line, before
// any browser is launched.
TEST(ServerStart, RefusesPoolSettingsBelowOne) {
  // var and value are the one setting under test, and line is the exact fatal message expected on
  // standard error.
  struct Case {
    const char* var;
    const char* value;
    const char* line;
  } cases[] = {
      {"BROWSER_POOL_SIZE", "0",
       "FTL Failed to initialize browser pool error=\"browser pool size must be at least 1, got 0\""},
      {"BROWSER_PAGE_MAX_USES", "0",
       "FTL Failed to initialize browser pool error=\"browser page max uses must be at least 1, got 0\""},
      {"BROWSER_PAGE_MAX_USES", "-5",
       "FTL Failed to initialize browser pool error=\"browser page max uses must be at least 1, got -5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    // CHROMIUM_PATH points nowhere, so a browser launch would fail with some other error, and
    // seeing the validation line shows the check runs before any launch; NO_COLOR keeps the text
    // plain for the substring match.
    ProgramRun run = RunProgram("server", {}, {{c.var, c.value}, {"NO_COLOR", "1"}, {"CHROMIUM_PATH", "/nonexistent"}},
                                fs::temp_directory_path().string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
  }
}

TEST_F(Server, HealthReportsThePoolAndUptime) {
  Answer a = Get("/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  // The pool fields match BROWSER_POOL_SIZE=1 on an idle pool; uptime is a number with a unit, or
  // minutes then seconds such as "1m2.5s", and the body ends with a newline.
  EXPECT_TRUE(std::regex_match(
      a.body, std::regex(R"re(\{"status":"healthy","browser_pool":\{"available":1,"closed":false,"size":1\},"uptime":"[0-9.]+(ns|µs|ms|s|m[0-9.]+s)"\}\n)re")))
      << a.body;
  // The request line of the log, in the console format.
  EXPECT_TRUE(std::regex_search(
      Log(), std::regex(R"re((^|\n)(1[0-2]|[1-9]):[0-5][0-9](AM|PM) INF Request handled duration=[0-9.]+ method=GET path=/health request_id=[^ ]+-[0-9]{6,} status=200\n)re")))
      << Log();
}

TEST_F(Server, GeneratesADocumentWithBandsAndPlaceholders) {
  // A single request exercises placeholder filling ({{.Header.Title}} becomes Q4), script removal,
  // the de-DE locale, the header and footer bands, and the letter page format.
  Answer a = Post("/api/v1/pdf/generate",
                  R"({"html":"<h1>Invoice {{.Header.Title}}</h1><script>alert(1)</script><p>Total</p>",)"
                  R"("locale":"de-DE","header":{"title":"Q4","author":"Jo","show_date":true,"date":"31.12.2025",)"
                  R"("logo_base64":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg=="},)"
                  R"("footer":{"show_page_numbers":true},"options":{"format":"letter"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"document.pdf\"");
  EXPECT_TRUE(std::regex_match(a.Header("X-Generation-Time-Ms"), std::regex("[0-9]+")));
  std::string info = PdfInfo(a.body);
  // Letter is 8.5 by 11 inches, which at 72 points per inch is 612 by 792 points.
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
  std::string text = PdfText(a.body);
  // "Seite 1 von 1" is the page-number footer in the requested German locale, and "Author: Jo" and
  // the date come from the header band.
  for (const char* want : {"Invoice Q4", "Total", "Author: Jo", "31.12.2025", "Seite 1 von 1"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  // The script element's content must not reach the PDF text at all.
  EXPECT_EQ(text.find("alert"), std::string::npos);
  std::string images = PdfTool("pdfimages -list", a.body);
  // pdfimages lists each image's width and height, and this regex looks for one 4 pixels wide and
  // 4 high, taken as the logo.
  EXPECT_TRUE(std::regex_search(images, std::regex(" image +4 +4 "))) << "the logo in the header band\n" << images;
  EXPECT_NE(Log().find("INF PDF Generation Finished duration="), std::string::npos);
}

TEST_F(Server, ErrorAnswers) {
  // path and body are posted as given; status and want are the exact expected answer, with the
  // body compared byte for byte, trailing newline included.
  struct Case {
    const char* path;
    std::string body;
    long status;
    std::string want;
  } cases[] = {
      {"/api/v1/pdf/generate", "{}", 400, R"({"error":"Bad Request","message":"HTML content is required"})" "\n"},
      {"/api/v1/pdf/generate", "not json", 400, R"({"error":"Bad Request","message":"Invalid request body"})" "\n"},
      {"/api/v1/pdf/generate", R"({"html":"x","css":"</STYLE>"})", 400,
       R"({"error":"Bad Request","message":"invalid request: css must not contain \u003c/style"})" "\n"},
      {"/api/v1/pdf/generate", R"({"html":"x","options":{"format":"b5"}})", 400,
       R"({"error":"Bad Request","message":"invalid request: unknown page format \"b5\""})" "\n"},
      {"/api/v1/pdf/table/data", "{}", 400, R"({"error":"Bad Request","message":"Columns are required"})" "\n"},
      {"/api/v1/pdf/table/data", R"({"columns":[{"key":"a"}]})", 400,
       R"({"error":"Bad Request","message":"Rows are required"})" "\n"},
      {"/api/v1/pdf/table/html", R"({"table_html":"<p>no table</p>"})", 500,
       R"({"error":"Internal Server Error","message":"PDF generation failed: invalid table HTML: no table element found"})" "\n"},
      {"/api/v1/pdf/table/csv", R"({"csv":"a,b\n1"})", 500,
       R"({"error":"Internal Server Error","message":"PDF generation failed: failed to transform CSV data: failed to read CSV row: record on line 2: wrong number of fields"})" "\n"},
      {"/api/v1/pdf/table/html", std::string(R"({"table_html":")") + std::string(100000, 'x') + "\"}", 400,
       R"({"error":"Bad Request","message":"Invalid request body: http: request body too large"})" "\n"},
  };
  for (const auto& c : cases) {
    Answer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(a.body, c.want) << c.path;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
  }
  // The trailing slash matters: "/health/" does not match the health route and gets the plain-text
  // 404.
  Answer not_found = Get("/health/");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "404 page not found\n");
  // A GET to a POST-only route gets 405, with Allow naming POST.
  Answer wrong_method = Get("/api/v1/pdf/generate");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.Header("Allow"), "POST");
}

TEST_F(Server, StoredImagesAreServedAndOtherNetworkImagesBlocked) {
  // The store file appears while the service runs: the next document sees it.
  std::ofstream(dir_ / "image_replacements.json")
      << R"({"http://img.test/stored.png": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg=="})";
  // The temporary ofstream above is destroyed at the end of its statement, so the file is flushed
  // and closed before this request is sent.
  Answer a = Post("/api/v1/pdf/generate",
                  R"({"html":"<img src=\"http://img.test/stored.png\"><img src=\"http://img.test/other.png\">"})");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string images = PdfTool("pdfimages -list", a.body);
  // The stored picture (4 by 4 pixels) once; the blocked one shows at most
  // the browser's broken-image sign.
  const std::regex picture(" image +4 +4 ");
  // Exactly one match means the stored URL was replaced by its data and the other URL produced no
  // 4 by 4 picture.
  auto pictures = std::distance(std::sregex_iterator(images.begin(), images.end(), picture), std::sregex_iterator());
  EXPECT_EQ(pictures, 1) << images;
  // Removed so that later tests on the shared server see no store file.
  std::filesystem::remove(dir_ / "image_replacements.json");
}

TEST_F(Server, InlineCodeElementsBecomePictures) {
  // Mixes plain text, a qr-code element and a code128 bar-code element in one document.
  Answer a = Post("/api/v1/pdf/generate",
                  R"({"html":"<p>before</p><qr-code>qr-secret</qr-code><bar-code type=\"code128\">12345</bar-code>"})");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string text = PdfText(a.body);
  EXPECT_NE(text.find("before"), std::string::npos);
  // The QR content is drawn, not printed as text; the bar code prints its text line.
  EXPECT_EQ(text.find("qr-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("12345"), std::string::npos) << text;
}

TEST_F(Server, BarcodesInBothFormats) {
  // With no type or format given the answer is SVG, and the pdf417 case below also fails in the
  // SVG step, so SVG is what it uses by default.
  Answer svg = Get("/api/v1/pdf/barcode?data=12345");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.body.rfind("<svg", 0), 0u);
  // Upper-case QR and PNG are accepted, as status 200 and the full eight-byte PNG signature show.
  Answer png = Get("/api/v1/pdf/barcode?data=x&type=QR&format=PNG");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Only the body is compared here: a missing data parameter gives the JSON "Data is required"
  // message.
  EXPECT_EQ(Get("/api/v1/pdf/barcode").body, R"({"error":"Bad Request","message":"Data is required"})" "\n");
  Answer bad = Get("/api/v1/pdf/barcode?data=1&type=pdf417");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find(R"("message":"Failed to generate SVG: )"), std::string::npos) << bad.body;
}

TEST_F(Server, TablesFromDataAndCSV) {
  // de-DE formatting turns 1234.5 as currency into "1234,50 €", with a decimal comma and no
  // thousands separator, and 0.125 as percentage into "12,50 %"; share has no label and is found
  // only through its value.
  Answer data = Post("/api/v1/pdf/table/data", R"({
    "locale":"de-DE",
    "columns":[{"key":"item","label":"Artikel"},{"key":"price","label":"Preis","format":"currency"},
               {"key":"share","format":"percentage"},{"key":"code","format":"barcode-code128"}],
    "rows":[{"item":"Tee","price":1234.5,"share":0.125,"code":"A-1"},{"item":"Kaffee","price":2,"share":1,"code":"B-2"}]})");
  ASSERT_EQ(data.status, 200) << data.body;
  EXPECT_EQ(data.Header("Content-Disposition"), "attachment; filename=\"table_data.pdf\"");
  std::string text = PdfText(data.body);
  for (const char* want : {"Artikel", "Tee", "1234,50 €", "12,50 %", "Kaffee"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }

  // The delimiter makes ";" the field separator, while the comma-based error case above shows that
  // without it each line here would be one field.
  Answer csv = Post("/api/v1/pdf/table/csv", R"({"csv":"name;qty\nalpha;2\nbeta;3","delimiter":";"})");
  ASSERT_EQ(csv.status, 200) << csv.body;
  text = PdfText(csv.body);
  for (const char* want : {"name", "qty", "alpha", "beta"}) EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace qp::testing
