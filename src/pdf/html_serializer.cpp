/*
 * Writes a parsed gumbo tree back out as HTML text, either one node with its whole subtree or only
 * a node's children. Writer walks the tree with its own stack of frames instead of recursing, so
 * deep nesting grows a vector rather than the call stack: Open writes what precedes a node's
 * children and pushes a frame, and Run emits children one by one and writes the end tag when a
 * frame is popped. When an ElementRewriter is given, it is asked about every element first. Text
 * is escaped except inside HTML raw-text elements, and ElementName and ElementAttributes rebuild
 * names from source text and namespaces.
 */
#include "pdf/html_serializer.hpp"

#include <gumbo.h>

#include <string_view>

namespace qp::pdf {

namespace {

// Null for text, whitespace, CDATA and comment nodes, which have no child list; Writer::Children
// uses that to decide whether there is anything to walk.
const GumboVector* Children(const GumboNode& node) {
  switch (node.type) {
    case GUMBO_NODE_DOCUMENT:
      return &node.v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node.v.element.children;
    default:
      return nullptr;
  }
}

bool IsElement(const GumboNode& node) {
  return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

// The namespace check keeps an svg or mathml element with a matching tag value from counting as
// the HTML one.
bool IsHTMLElement(const GumboNode& node, std::initializer_list<GumboTag> tags) {
  if (!IsElement(node) || node.v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  for (GumboTag t : tags) {
    if (node.v.element.tag == t) return true;
  }
  return false;
}

bool IsVoid(const GumboNode& node) {
  return IsHTMLElement(node, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                              GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME,
                              GUMBO_TAG_HR, GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN,
                              GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,
                              GUMBO_TAG_TRACK, GUMBO_TAG_WBR});
}

// Same list as IsVoid, but by name, for rewriter replacements that exist only as strings.
bool IsVoidName(std::string_view name) {
  static constexpr std::string_view kVoid[] = {
      "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr",
      "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
  for (std::string_view v : kVoid) {
    if (v == name) return true;
  }
  return false;
}

// Only HTML elements hold raw text: an svg style or script is parsed as
// markup, so its text must stay escaped or it would change meaning when read
// back.
bool HoldsRawText(const GumboNode* parent) {
  return parent != nullptr &&
         IsHTMLElement(*parent, {GUMBO_TAG_STYLE, GUMBO_TAG_SCRIPT, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME,
                                 GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_PLAINTEXT});
}

// Unchanged runs are copied with one append each. Example "a&b": at i=1 "a" is appended, then
// "&amp;", run becomes 2, and the tail "b" is appended after the loop.
void Escape(std::string_view s, bool attribute, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* rep = nullptr;
    std::size_t width = 1;
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      rep = "&nbsp;";
      width = 2;
    } else if (attribute && c == '"') {
      rep = "&quot;";
    } else if (!attribute && c == '<') {
      rep = "&lt;";
    } else if (!attribute && c == '>') {
      rep = "&gt;";
    }
    if (rep == nullptr) continue;
    out.append(s.substr(run, i - run));
    out.append(rep);
    // For the two-byte no-break space this skips the second byte before the loop's own increment.
    i += width - 1;
    run = i + 1;
  }
  out.append(s.substr(run));
}

// Values are always double-quoted, so a double quote is the only quote the escape must handle;
// names are written as they are.
void WriteAttributes(const std::vector<HTMLAttribute>& attrs, std::string& out) {
  for (const HTMLAttribute& a : attrs) {
    out += ' ';
    out += a.name;
    out += "=\"";
    Escape(a.value, true, out);
    out += '"';
  }
}

void WriteQuotedIdentifier(std::string_view id, std::string& out) {
  // An identifier containing a double quote is wrapped in single quotes; one containing both kinds
  // is still written unchanged.
  const char quote = id.find('"') == std::string_view::npos ? '"' : '\'';
  out += ' ';
  out += quote;
  out += id;
  out += quote;
}

void WriteDoctype(const GumboDocument& doc, std::string& out) {
  if (!doc.has_doctype) return;
  out += "<!DOCTYPE ";
  out += doc.name ? doc.name : "";
  const std::string_view pub = doc.public_identifier ? doc.public_identifier : "";
  const std::string_view sys = doc.system_identifier ? doc.system_identifier : "";
  if (!pub.empty()) {
    out += " PUBLIC";
    WriteQuotedIdentifier(pub, out);
    if (!sys.empty()) WriteQuotedIdentifier(sys, out);
  } else if (!sys.empty()) {
    out += " SYSTEM";
    WriteQuotedIdentifier(sys, out);
  }
  out += '>';
}

// The parser drops one line feed right after these start tags.
bool NeedsLeadingNewline(const GumboNode& node) {
  // Writing one extra line feed when the first text already starts with one lets a reparse drop
  // the added one and keep the original.
  if (!IsHTMLElement(node, {GUMBO_TAG_PRE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_LISTING})) return false;
  const GumboVector& kids = node.v.element.children;
  if (kids.length == 0) return false;
  const auto* first = static_cast<const GumboNode*>(kids.data[0]);
  if (first->type != GUMBO_NODE_TEXT && first->type != GUMBO_NODE_WHITESPACE) return false;
  return first->v.text.text != nullptr && first->v.text.text[0] == '\n';
}

class Writer {
 public:
  // Holds references to the output and the rewriter, so it lives only for one SerializeHTML or
  // SerializeHTMLChildren call.
  Writer(std::string& out, const ElementRewriter& rewrite) : out_(out), rewrite_(rewrite) {}

  void Children(const GumboNode& node) {
    // The node's own tags are never written here: its frame has an empty end name.
    if (KidsOf(&node) == nullptr) return;
    stack_.push_back(Frame{&node, 0, std::string()});
    Run();
  }

  void Node(const GumboNode& node) {
    Open(node);
    Run();
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next;
    std::string end_name;  // empty: no end tag
  };

  static const GumboVector* KidsOf(const GumboNode* node) { return pdf::Children(*node); }

  void Run() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const GumboVector* kids = KidsOf(top.node);
      // kids is non-null because frames are pushed only for documents and elements.
      if (top.next < kids->length) {
        const auto* child = static_cast<const GumboNode*>(kids->data[top.next++]);
        Open(*child);  // may grow the stack; `top` is not used after this
        continue;
      }
      if (!top.end_name.empty()) {
        out_ += "</";
        out_ += top.end_name;
        out_ += '>';
      }
      stack_.pop_back();
    }
  }

  // Writes what comes before the node's children and pushes it when it has
  // children or an end tag still to write.
  void Open(const GumboNode& node) {
    // Any other node type writes nothing.
    switch (node.type) {
      case GUMBO_NODE_DOCUMENT:
        WriteDoctype(node.v.document, out_);
        stack_.push_back(Frame{&node, 0, std::string()});
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        OpenElement(node);
        return;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const std::string_view text = node.v.text.text ? node.v.text.text : "";
        // CDATA is always escaped; text is written raw only under an HTML raw-text element.
        if (node.type != GUMBO_NODE_CDATA && HoldsRawText(node.parent)) {
          out_ += text;
        } else {
          Escape(text, false, out_);
        }
        return;
      }
      case GUMBO_NODE_COMMENT:
        out_ += "<!--";
        // Comment text is written as it stands, without escaping.
        out_ += node.v.text.text ? node.v.text.text : "";
        out_ += "-->";
        return;
    }
  }

  void OpenElement(const GumboNode& node) {
    if (rewrite_) {
      // A replacement takes the element's place entirely: the original attributes and children are
      // never written, and a non-void tag gets its end tag at once.
      if (std::optional<ElementReplacement> r = rewrite_(node)) {
        out_ += '<';
        out_ += r->tag;
        WriteAttributes(r->attributes, out_);
        if (IsVoidName(r->tag)) {
          out_ += "/>";
        } else {
          out_ += "></";
          out_ += r->tag;
          out_ += '>';
        }
        return;
      }
    }
    std::string name = ElementName(node);
    if (name.empty()) {
      // No name to write (never from parsed markup): keep the content.
      stack_.push_back(Frame{&node, 0, std::string()});
      return;
    }
    out_ += '<';
    out_ += name;
    WriteAttributes(ElementAttributes(node), out_);
    // Void elements close themselves and push no frame, so any children they hold are not written.
    if (IsVoid(node)) {
      out_ += "/>";
      return;
    }
    out_ += '>';
    if (NeedsLeadingNewline(node)) out_ += '\n';
    // The name is kept in the frame to write the end tag once every child is done.
    stack_.push_back(Frame{&node, 0, std::move(name)});
  }

  std::string& out_;
  const ElementRewriter& rewrite_;
  std::vector<Frame> stack_;
};

void AppendLowerName(std::string_view raw, std::string& out) {
  for (char c : raw) {
    // Only ASCII capitals are lowered; other bytes are kept.
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";  // the tokenizer's replacement for NUL
    } else {
      out += c;
    }
  }
}

}  // namespace

// Empty for non-elements. SVG elements with source text get gumbo's SVG-adjusted spelling when it
// has one; known tags get gumbo's normalized name; unknown tags get their lowered source name.
std::string ElementName(const GumboInternalNode& node) {
  if (!IsElement(node)) return std::string();
  const GumboElement& e = node.v.element;
  GumboStringPiece piece = e.original_tag;
  // An ignored "</>" before a start tag stays at the front of the tag's
  // source text ("</><my-el>"); the name is only what follows it.
  constexpr std::string_view kEmptyEndTag = "</>";
  while (piece.data != nullptr && std::string_view(piece.data, piece.length).starts_with(kEmptyEndTag)) {
    piece.data += kEmptyEndTag.size();
    piece.length -= kEmptyEndTag.size();
  }
  // Narrows the piece from the whole start tag source to just the tag name.
  if (piece.data != nullptr && piece.length > 0) gumbo_tag_from_original_text(&piece);
  const bool has_source_name = piece.data != nullptr && piece.length > 0;
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && has_source_name) {
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
  }
  // Known tags use gumbo's normalized name even when the source spelling was in another case.
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  std::string name;
  if (has_source_name) AppendLowerName(std::string_view(piece.data, piece.length), name);
  return name;
}

std::vector<HTMLAttribute> ElementAttributes(const GumboInternalNode& node) {
  std::vector<HTMLAttribute> attrs;
  if (!IsElement(node)) return attrs;
  const GumboVector& list = node.v.element.attributes;
  attrs.reserve(list.length);
  for (unsigned i = 0; i < list.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(list.data[i]);
    const std::string_view local = a->name ? a->name : "";
    HTMLAttribute out;
    // Namespaced attributes get their prefix back, so an xlink href is written "xlink:href"; a
    // bare xmlns keeps no prefix rather than becoming "xmlns:xmlns".
    switch (a->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK:
        out.name = "xlink:";
        break;
      case GUMBO_ATTR_NAMESPACE_XML:
        out.name = "xml:";
        break;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        if (local != "xmlns") out.name = "xmlns:";
        break;
      case GUMBO_ATTR_NAMESPACE_NONE:
        break;
    }
    out.name += local;
    out.value = a->value ? a->value : "";
    attrs.push_back(std::move(out));
  }
  return attrs;
}

void SerializeHTML(const GumboInternalNode& node, std::string& out, const ElementRewriter& rewrite) {
  // Writes the node itself, its tags included, and everything under it.
  Writer(out, rewrite).Node(node);
}

void SerializeHTMLChildren(const GumboInternalNode& node, std::string& out,
                           const ElementRewriter& rewrite) {
  Writer(out, rewrite).Children(node);
}

}  // namespace qp::pdf
