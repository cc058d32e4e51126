// A small template language for the document templates.
//
// A template is HTML text with actions {{.Field}} or {{.Field.Field}} (blanks
// allowed inside the braces). Each action is checked against where it stands
// in the HTML when the template is parsed, and its value is escaped for that
// place when the template runs: attribute escapes inside an attribute value,
// HTML text escapes in text and comments, CSS escapes inside a style element.
// Trusted values (whole documents and style sheets the library built itself)
// are inserted as they are. So a template on disk that prints a caller's
// title cannot be made to emit markup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp::pdf {

// A value handed to a template: its text and whether it is trusted markup.
struct TemplateValue {
  std::string_view text;
  bool trusted = false;
};

// Finds the value of a field path such as "Locale" or "Header.Title".
// Returns nothing when the data has no such field.
using TemplateLookup = std::function<std::optional<TemplateValue>(std::string_view path)>;

class Template {
 public:
  // Parses `text`; `name` appears in error texts.
  static Result<Template> Parse(std::string name, std::string_view text);

  // Appends the filled template to `out`.
  // Error: "template: <name>: executing at <.Path>: ..." for a missing field.
  Result<void> Execute(const TemplateLookup& lookup, std::string& out) const;

  const std::string& name() const { return name_; }

 private:
  enum class Escape { kHTML, kAttr, kUnquotedAttr, kCSS };
  struct Piece {
    std::string literal;  // text before the action
    std::string path;     // empty for the last piece
    Escape escape = Escape::kHTML;
  };
  std::string name_;
  std::vector<Piece> pieces_;
  size_t literal_size_ = 0;
};

// Escapes for an attribute value: NUL -> U+FFFD; " & ' + < > -> &#34; &amp;
// &#39; &#43; &lt; &gt;.
void AppendAttrEscaped(std::string& out, std::string_view s);

// Escapes for HTML text: & ' < > " -> &amp; &#39; &lt; &gt; &#34;.
void AppendHTMLEscaped(std::string& out, std::string_view s);
std::string HTMLEscape(std::string_view s);

}  // namespace qp::pdf
