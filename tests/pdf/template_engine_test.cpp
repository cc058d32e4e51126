/*
 * Checks that Template::Parse and Execute escape each inserted value for the HTML context it lands
 * in (double- or single-quoted attribute, unquoted attribute, text, style) and pass trusted values
 * through as they are. Fill turns parse and execution failures into prefixed strings, so every
 * case compares against one expected text.
 */
#include <gtest/gtest.h>

#include <map>

#include "pdf/template_engine.hpp"

namespace qp::pdf {
namespace {

// Each action path is looked up in data as one whole dotted key, so "Header.Title" is a single map
// entry; a missing key returns nullopt, which Execute reports as an error naming the field.
std::string Fill(std::string_view text, const std::map<std::string, TemplateValue>& data) {
  auto t = Template::Parse("t.html", text);
  // The PARSE: and EXEC: prefixes let a case expect a failure at either stage as plain output.
  if (!t) return "PARSE: " + t.error().text();
  std::string out;
  auto r = t->Execute(
      [&](std::string_view path) -> std::optional<TemplateValue> {
        auto it = data.find(std::string(path));
        if (it == data.end()) return std::nullopt;
        return it->second;
      },
      out);
  if (!r) return "EXEC: " + r.error().text();
  return out;
}

TEST(Template, EscapesEachValueForWhereItLands) {
  const std::string evil = "\"><script>x</script>&'+";
  std::map<std::string, TemplateValue> data = {
      {"Locale", {evil, false}},
      {"Header.Title", {evil, false}},
      {"Content", {"<b>trusted</b>", true}},
      {"PageCSS", {"8.27in 11.69in;}</style><i>", false}},
  };
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {R"(<html lang="{{.Locale}}">)", R"(<html lang="&#34;&gt;&lt;script&gt;x&lt;/script&gt;&amp;&#39;&#43;">)"},
      {R"(<p title='{{ .Header.Title }}'>)", R"(<p title='&#34;&gt;&lt;script&gt;x&lt;/script&gt;&amp;&#39;&#43;'>)"},
      {"<p>{{.Header.Title}}</p>", "<p>&#34;&gt;&lt;script&gt;x&lt;/script&gt;&amp;&#39;+</p>"},
      {"<body>{{.Content}}</body>", "<body><b>trusted</b></body>"},
      {"<style>@page { size: {{.PageCSS}}; }</style>", "<style>@page { size: 8.27in 11.69in\\3b \\7d \\3c \\2f style\\3e \\3c i\\3e ; }</style>"},
      {"<p class={{.Header.Title}}>", "<p class=&#34;&gt;&lt;script&gt;x&lt;/script&gt;&amp;&#39;&#43;>"},
      {"no actions {{ here", "PARSE: template: t.html:1: unclosed action"},
      {"<p>{{.Header.Missing}}</p>", "EXEC: template: t.html: executing at <.Header.Missing>: no field \"Header.Missing\" in the data"},
      {"<p>{{.A.B.C}}</p>", "PARSE: template: t.html:1: unsupported action {{.A.B.C}}"},
      {"\n<p>{{if .X}}</p>", "PARSE: template: t.html:2: unsupported action {{if .X}}"},
  };
  // Streaming the template names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(Fill(c.tmpl, data), c.want) << c.tmpl;
}

TEST(Template, RefusesActionsThatCouldNameAnAttributeOrRunScript) {
  // An action used as an attribute name, as a tag name or inside script is refused at parse time,
  // before any data is needed.
  for (const char* tmpl : {"<div {{.Locale}}=\"x\">", "<{{.Locale}}>", "<script>var x = {{.Locale}}</script>"}) {
    EXPECT_EQ(Fill(tmpl, {}).rfind("PARSE: ", 0), 0u) << tmpl;
  }
  // After a raw-text element ends, text context resumes.
  EXPECT_EQ(Fill("<style>a{}</style><p>{{.Locale}}</p>", {{"Locale", {"<", false}}}), "<style>a{}</style><p>&lt;</p>");
}

}  // namespace
}  // namespace qp::pdf
