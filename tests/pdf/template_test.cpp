/*
 * Tests fillPlaceholders and TemplateBuilder, which turns TemplateData into a whole HTML document.
 * A builder takes a templates folder and an assets folder; when neither exists it uses the
 * embedded files, and otherwise the disk folder must supply every template itself. BuildHTML fills
 * placeholders in Content and escapes values into the base template. It adds the styles sheet,
 * then either the icon rules the content uses or the whole icons sheet when kWhole is asked for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/embedded.hpp"
#include "pdf/template.hpp"

namespace qp::pdf {
namespace {

namespace fs = std::filesystem;

// Makes a unique folder under /tmp and removes it, with everything in it, when the test ends.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qp-template-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& rel, const std::string& text) const {
    // Parent folders are created first, so a path such as assets/x.css can be written into an
    // empty folder; the temporary stream closes, and flushes, at the end of the statement.
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

TemplateData Sample() {
  TemplateData d;
  d.Locale = "de-DE";
  d.Header.Title = "Report <1>";
  d.Header.Author = "A & B";
  // Holds placeholder syntax itself, to show that inserted text is not filled a second time.
  d.Header.Subtitle = "{{.Header.Title}}";
  d.Header.Date = "31.12.2025";
  d.Footer.Username = "jo";
  // Sets Labels.Page and Labels.Of in that order, as the "Seite 1 von 2" case shows.
  d.Labels = {"Seite", "von"};
  return d;
}

// Only exact, case-sensitive known names are replaced; whitespace inside the braces is allowed,
// and unknown, empty or longer paths stay as written.
TEST(FillPlaceholders, ReplacesKnownNamesOnceAndEscapesValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"by {{ .Header.Author }}", "by A &amp; B"},
      {"<p title=\"{{.Header.Title}}\">", "<p title=\"Report &lt;1&gt;\">"},
      {"{{.Header.Subtitle}}", "{{.Header.Title}}"},  // inserted text is not searched again
      {"{{.Header.Logo}} {{.header.title}} {{.Header.Title.Main}}", "{{.Header.Logo}} {{.header.title}} {{.Header.Title.Main}}"},
      {"{{{.Locale}}}", "{de-DE}"},
      {"{{\t.Labels.Page\n}} 1 {{.Labels.Of}} 2", "Seite 1 von 2"},
      {"{{.Footer.Username}}{{.Header.Date}}", "jo31.12.2025"},
      {"no braces & <raw>", "no braces & <raw>"},
      {"{{.Header.}}", "{{.Header.}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fillPlaceholders(c.in, Sample()), c.want) << c.in;
}

TEST(TemplateBuilder, BuiltInDocumentCarriesStylesIconsAndEscapedLocale) {
  // Neither folder exists, so the builder uses the embedded templates and assets.
  auto tb = NewTemplateBuilder("/nonexistent/templates", "/nonexistent/assets");
  ASSERT_TRUE(tb) << tb.error().text();
  TemplateData d = Sample();
  d.Locale = "x\"y";
  // Content is searched for placeholders too, so the author's name appears escaped inside it.
  d.Content = "<p>{{.Header.Author}}</p>";
  d.CSS = "p{color:red}";
  auto html = (*tb)->BuildHTML(d);
  ASSERT_TRUE(html) << html.error().text();
  EXPECT_NE(html->find("<html lang=\"x&#34;y\">"), std::string::npos);
  EXPECT_NE(html->find("<p>A &amp; B</p>"), std::string::npos);
  EXPECT_NE(html->find("<style>p{color:red}</style>"), std::string::npos);
  // The base document carries a Content-Security-Policy that blocks scripts, objects and frames.
  EXPECT_NE(html->find("content=\"script-src 'none'; object-src 'none'; frame-src 'none'\""), std::string::npos);
  auto styles = FindEmbedded("templates/styles.css");
  auto icons = FindEmbedded("assets/bootstrap-icons.css");
  ASSERT_TRUE(styles && icons);
  EXPECT_EQ(icons->size(), 271995u);
  // No icon in the document: the built-in styles alone.
  EXPECT_NE(html->find("<style>" + std::string(*styles) + "</style>"), std::string::npos);

  // An icon: the font, the rule shared by all icons and this icon's rule.
  d.Content = "<p><i class=\"bi bi-alarm\"></i></p>";
  html = (*tb)->BuildHTML(d);
  ASSERT_TRUE(html) << html.error().text();
  EXPECT_NE(html->find("<style>" + std::string(*styles) + "\n"), std::string::npos);
  EXPECT_NE(html->find("@font-face"), std::string::npos);
  EXPECT_NE(html->find(".bi-alarm::before"), std::string::npos);
  // Only the rule for the exact class used is copied, not rules for names that start the same way.
  EXPECT_EQ(html->find(".bi-alarm-fill::before"), std::string::npos);

  // Asked for the whole sheet, any document carries it.
  auto whole = TemplateBuilder::New("/nonexistent/templates", "/nonexistent/assets", IconSheetUse::kWhole);
  ASSERT_TRUE(whole) << whole.error().text();
  d.Content = "<p>no icon</p>";
  html = (*whole)->BuildHTML(d);
  ASSERT_TRUE(html) << html.error().text();
  // With kWhole, the full icons sheet follows the styles even when no icon is used.
  EXPECT_NE(html->find(std::string(*styles) + "\n" + std::string(*icons)), std::string::npos);
}

TEST(TemplateBuilder, IconsSheetOnDiskIsReadAgainWhenItChanges) {
  TempDir dir;
  const std::string first = ".bi-a::before { content: \"1\"; }\n.bi-b::before { content: \"2\"; }\n";
  dir.Write("assets/bootstrap-icons.css", first);
  auto tb = NewTemplateBuilder((dir.path / "templates").string(), (dir.path / "assets").string());
  ASSERT_TRUE(tb) << tb.error().text();
  TemplateData d = Sample();
  d.Content = "<i class=\"bi-b\"></i>";
  auto html = (*tb)->BuildHTML(d);
  ASSERT_TRUE(html);
  // The used rule comes last, just before </style>, and the rule for the unused .bi-a is left out.
  EXPECT_NE(html->find("\n.bi-b::before { content: \"2\"; }</style>"), std::string::npos) << *html;
  EXPECT_EQ(html->find(".bi-a::before"), std::string::npos);

  // Rewritten in place with the same size, at once: still seen.
  dir.Write("assets/bootstrap-icons.css", ".bi-a::before { content: \"1\"; }\n.bi-b::before { content: \"3\"; }\n");
  // The rewrite keeps the file size, yet the new rule still appears.
  html = (*tb)->BuildHTML(d);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(".bi-b::before { content: \"3\"; }"), std::string::npos) << *html;

  // Once the file is a few seconds old its parsed form is kept; a rewrite
  // of the same size is still seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  html = (*tb)->BuildHTML(d);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(".bi-b::before { content: \"3\"; }"), std::string::npos) << *html;
  dir.Write("assets/bootstrap-icons.css", ".bi-a::before { content: \"1\"; }\n.bi-b::before { content: \"4\"; }\n");
  html = (*tb)->BuildHTML(d);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(".bi-b::before { content: \"4\"; }"), std::string::npos) << *html;
}

TEST(TemplateBuilder, DiskFolderReplacesBuiltInAsAWhole) {
  TempDir dir;
  // base.html alone on disk: the table template must come from the same folder.
  dir.Write("templates/base.html", "<html lang=\"{{.Locale}}\"><style>{{.EmbeddedCSS}}</style>{{.Content}}</html>");
  auto tb = NewTemplateBuilder((dir.path / "templates").string(), (dir.path / "assets").string());
  ASSERT_FALSE(tb);
  // Creation fails because the disk folder has no table-wrapper.html, and the embedded one is not
  // used in its place.
  EXPECT_EQ(tb.error().text().rfind("failed to parse table template: open ", 0), 0u) << tb.error().text();

  dir.Write("templates/table-wrapper.html", "<style>@page{size:{{.PageCSS}}}</style>{{.TableHTML}}");
  dir.Write("assets/bootstrap-icons.css", "I");
  tb = NewTemplateBuilder((dir.path / "templates").string(), (dir.path / "assets").string());
  ASSERT_TRUE(tb) << tb.error().text();
  // No styles.css in the disk folder: every HTML document fails.
  auto html = (*tb)->BuildHTML(Sample());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text().rfind("failed to read css: open ", 0), 0u) << html.error().text();

  dir.Write("templates/styles.css", "S");
  html = (*tb)->BuildHTML(Sample());
  ASSERT_TRUE(html);
  ASSERT_LT(html->size(), 100u) << "the built-in icons sheet was used";
  // The disk styles "S" and the disk icons sheet "I", joined by a newline; Content is empty here.
  EXPECT_EQ(*html, "<html lang=\"de-DE\"><style>S\nI</style></html>");
  // Style sheets are read afresh for each document; an unreadable icons sheet is left out.
  fs::remove(dir.path / "assets/bootstrap-icons.css");
  dir.Write("templates/styles.css", "T");
  // Without the icons file the sheet is left out together with its newline, and the rewritten
  // styles.css is used.
  EXPECT_EQ(*(*tb)->BuildHTML(Sample()), "<html lang=\"de-DE\"><style>T</style></html>");

  TableTemplateData t;
  t.TableHTML = "<table></table>";
  t.PageCSS = "8.27in 11.69in";
  EXPECT_EQ(*(*tb)->BuildTableHTML(t), "<style>@page{size:8.27in 11.69in}</style><table></table>");
}

TEST(TemplateBuilder, DiskTemplateNamingAMissingFieldFailsOnExecute) {
  TempDir dir;
  dir.Write("templates/base.html", "{{.Header.Logo}}");
  dir.Write("templates/table-wrapper.html", "{{.Nope}}");
  dir.Write("templates/styles.css", "");
  auto tb = NewTemplateBuilder((dir.path / "templates").string(), "");
  ASSERT_TRUE(tb) << tb.error().text();
  auto html = (*tb)->BuildHTML(Sample());
  ASSERT_FALSE(html);
  // A field missing from TemplateData passes parsing and fails only when the template runs, with
  // the failing stage named in the error.
  EXPECT_EQ(html.error().text().rfind("failed to execute base template: ", 0), 0u);
  auto table = (*tb)->BuildTableHTML({});
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text().rfind("failed to execute table template: ", 0), 0u);
}

}  // namespace
}  // namespace qp::pdf
