// Writes a parsed HTML tree back as HTML5 markup, following the HTML fragment
// serialisation rules, with a hook to put other elements in place of parsed
// ones while writing (the parsed tree is read-only).
//
// - Text is escaped as &amp; &nbsp; &lt; &gt;, attribute values as &amp;
//   &nbsp; &quot;, always in double quotes. The text of HTML style, script,
//   xmp, iframe, noembed, noframes and plaintext elements is written as it is.
//   The parser runs with scripting off, so noscript holds parsed markup and
//   its text is escaped like any other.
// - Void HTML elements (br, img, meta, ...) are written as "<br/>", with no
//   end tag. Every other element gets an end tag.
// - A pre, textarea or listing whose text starts with a line feed gets one
//   more, because parsing drops the first.
// - Element names: HTML and MathML in lower case, SVG in their camel case
//   (foreignObject, linearGradient); custom elements as spelt in lower case.
//   Namespaced attributes as xlink:href, xml:lang, xmlns:xlink.
// - Comments and the doctype (with its public and system identifiers) are
//   written back; CDATA sections become escaped text.
//
// Nothing recurses: any nesting depth is written with a stack on the heap.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qp::pdf {

struct HTMLAttribute {
  std::string name;  // qualified: "src", "xlink:href"
  std::string value;
};

// An HTML element written in place of a parsed one; it has no children.
struct ElementReplacement {
  std::string tag;
  std::vector<HTMLAttribute> attributes;
};

// Asked once for every element, in document order, before its children. An
// element that gets a replacement is written as that, and its children are
// not visited.
using ElementRewriter = std::function<std::optional<ElementReplacement>(const GumboInternalNode&)>;

// Appends the markup of `node` (a document, an element, or any other node)
// to `out`.
void SerializeHTML(const GumboInternalNode& node, std::string& out,
                   const ElementRewriter& rewrite = nullptr);

// Appends the markup of the children of `node`, one after the other.
void SerializeHTMLChildren(const GumboInternalNode& node, std::string& out,
                           const ElementRewriter& rewrite = nullptr);

// The element's name as written: see the naming rules above. Empty for a
// node that is not an element.
std::string ElementName(const GumboInternalNode& node);

// The element's attributes with qualified names, in source order.
std::vector<HTMLAttribute> ElementAttributes(const GumboInternalNode& node);

}  // namespace qp::pdf
