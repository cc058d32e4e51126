/*
 * Parses HTML templates into pieces, each holding literal text and at most one field action, and
 * fills them from a caller's lookup. While parsing, a small HTML state machine (ContextScanner) is
 * fed the literal text in order, so its state at each "{{" reflects all template text before it,
 * never the inserted values. That state fixes each action's escaping once, or rejects the template
 * when the action stands where no value may go. Execute appends literals and looked-up values,
 * escaping each unless it is flagged trusted; the escape helpers at the end serve both this file
 * and fillPlaceholders.
 */
#include "pdf/template_engine.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace qp::pdf {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Field-name characters after the leading letter: letters, digits and underscore.
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Where in the HTML an action stands. Tracks just enough of the tokenizer's
// states to tell text, tags, attribute values and raw-text elements apart.
enum class State {
  kText,
  kTagOpen,        // after "<"
  kTagName,        // inside the tag name
  kEndTagName,     // inside the name of an end tag
  kInTag,          // between attributes
  kAttrName,
  kAfterAttrName,  // attribute name seen, maybe "=" next
  kBeforeValue,    // after "="
  kValueDQ,
  kValueSQ,
  kValueUnquoted,
  kComment,
  kRawText,        // inside style, script, textarea, title
};

class ContextScanner {
 public:
  // State carries across calls, so text fed in several chunks is scanned as one; Step may move i
  // past several characters.
  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) Step(s, i);
  }
  State state() const { return state_; }
  const std::string& raw_tag() const { return raw_tag_; }

 private:
  void Step(std::string_view s, size_t& i) {
    char c = s[i];
    switch (state_) {
      case State::kText:
        if (c == '<') {
          state_ = State::kTagOpen;
          tag_.clear();
        }
        break;
      case State::kTagOpen:
        // "<!--" enters a comment; i moves to the second dash and the loop's increment steps past
        // it.
        if (c == '!' && s.substr(i, 3) == "!--") {
          state_ = State::kComment;
          i += 2;
        } else if (c == '/') {
          state_ = State::kEndTagName;
        } else if (IsLetter(c)) {
          state_ = State::kTagName;
          // c | 0x20 lowercases an ASCII letter, so EndTag compares lowercase names such as
          // "STYLE" → "style".
          tag_.assign(1, static_cast<char>(c | 0x20));
        } else {
          // "<" followed by anything else, for example "< 3", stays text.
          state_ = State::kText;
        }
        break;
      case State::kTagName:
        if (IsNameChar(c) || c == '-') {
          tag_.push_back(static_cast<char>(IsLetter(c) ? (c | 0x20) : c));
        } else {
          state_ = State::kInTag;
          // The ending character is handled again in kInTag, so in "<p>" the '>' that ends the
          // name also ends the tag.
          Step(s, i);
        }
        break;
      case State::kEndTagName:
        // End tags are skipped to their '>' without tracking quotes or attributes.
        if (c == '>') state_ = State::kText;
        break;
      case State::kInTag:
        if (c == '>') {
          EndTag();
        } else if (!IsSpace(c) && c != '/') {
          state_ = State::kAttrName;
        }
        break;
      case State::kAttrName:
        if (c == '=') {
          state_ = State::kBeforeValue;
        } else if (IsSpace(c)) {
          state_ = State::kAfterAttrName;
        } else if (c == '>') {
          EndTag();
        }
        break;
      case State::kAfterAttrName:
        if (c == '=') {
          state_ = State::kBeforeValue;
        } else if (c == '>') {
          EndTag();
        } else if (!IsSpace(c)) {
          state_ = State::kAttrName;
        }
        break;
      case State::kBeforeValue:
        if (c == '"') {
          state_ = State::kValueDQ;
        } else if (c == '\'') {
          state_ = State::kValueSQ;
        } else if (c == '>') {
          EndTag();
        } else if (!IsSpace(c)) {
          state_ = State::kValueUnquoted;
        }
        break;
      case State::kValueDQ:
        if (c == '"') state_ = State::kInTag;
        break;
      case State::kValueSQ:
        if (c == '\'') state_ = State::kInTag;
        break;
      case State::kValueUnquoted:
        if (IsSpace(c)) {
          state_ = State::kInTag;
        } else if (c == '>') {
          EndTag();
        }
        break;
      case State::kComment:
        if (c == '-' && s.substr(i, 3) == "-->") {
          state_ = State::kText;
          i += 2;
        }
        break;
      case State::kRawText:
        // Raw text ends only at "</" plus the open tag's name in any case, such as "</STYLE"; the
        // size test keeps both reads in range, and the rest up to '>' is skipped as an end tag.
        if (c == '<' && s.size() - i >= raw_tag_.size() + 2 && s[i + 1] == '/' &&
            EqualFold(s.substr(i + 2, raw_tag_.size()), raw_tag_)) {
          state_ = State::kEndTagName;
          i += 1 + raw_tag_.size();
        }
        break;
    }
  }

  void EndTag() {
    // Only these four elements switch to raw text; tag_ holds the name of the tag being closed.
    if (tag_ == "style" || tag_ == "script" || tag_ == "textarea" || tag_ == "title") {
      state_ = State::kRawText;
      raw_tag_ = tag_;
    } else {
      state_ = State::kText;
    }
  }

  State state_ = State::kText;
  std::string tag_;
  std::string raw_tag_;
};

Error ParseError(const std::string& name, size_t line, std::string_view what) {
  // Example text: "template: base.html:3: unclosed action".
  return Error("template: " + name + ":" + std::to_string(line) + ": " + std::string(what));
}

// A byte outside the kept set becomes a hex escape ended by a blank: '"' becomes "\22 ", so a
// following hex digit is not read as part of it. Bytes from 0x80 pass through, keeping UTF-8 text.
void AppendCSSEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (IsNameChar(static_cast<char>(c)) || c == ' ' || c == '.' || c == ',' || c == '%' || c == '#' ||
        c == '-' || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%x ", c);
      out += buf;
    }
  }
}

// Blanks, '=' and '`' become decimal references, so a space becomes "&#32;"; every other character
// goes through the quoted-attribute escapes one at a time.
void AppendUnquotedAttrEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (IsSpace(c) || c == '=' || c == '`') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "&#%d;", c);
      out += buf;
    } else {
      AppendAttrEscaped(out, std::string_view(&c, 1));
    }
  }
}

}  // namespace

void AppendAttrEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      // The three bytes are U+FFFD in UTF-8.
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHTMLEscaped(out, s);
  return out;
}

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  ContextScanner scanner;
  size_t line = 1;
  size_t pos = 0;
  std::string literal;
  while (true) {
    size_t open = text.find("{{", pos);
    std::string_view chunk = text.substr(pos, open == std::string_view::npos ? text.size() - pos : open - pos);
    literal.append(chunk);
    scanner.Feed(chunk);
    // Lines are counted in literal text only, so line names the line on which the action opens.
    for (char c : chunk) line += c == '\n';
    if (open == std::string_view::npos) break;
    // The "}}" search starts after "{{", so a second "{{" before it becomes part of the action
    // text and fails the syntax check.
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return ParseError(t.name_, line, "unclosed action");
    std::string_view action = TrimSpace(text.substr(open + 2, close - open - 2));
    // .Name or .Name.Name
    bool ok = action.size() >= 2 && action[0] == '.';
    size_t parts = 0;
    for (size_t i = 0; ok && i < action.size();) {
      if (action[i] != '.') {
        ok = false;
        break;
      }
      size_t j = i + 1;
      while (j < action.size() && IsNameChar(action[j])) ++j;
      ok = j > i + 1 && IsLetter(action[i + 1]);
      ++parts;
      i = j;
    }
    if (!ok || parts > 2) {
      return ParseError(t.name_, line, "unsupported action {{" + std::string(action) + "}}");
    }
    Escape esc;
    // Text and comments take HTML escapes, quoted values attribute escapes, and unquoted values
    // (including right after "=") unquoted-attribute escapes; only a style element among raw-text
    // elements accepts a value.
    switch (scanner.state()) {
      case State::kText:
      case State::kComment:
        esc = Escape::kHTML;
        break;
      case State::kValueDQ:
      case State::kValueSQ:
        esc = Escape::kAttr;
        break;
      case State::kBeforeValue:
      case State::kValueUnquoted:
        esc = Escape::kUnquotedAttr;
        break;
      case State::kRawText:
        if (scanner.raw_tag() == "style") {
          esc = Escape::kCSS;
          break;
        }
        [[fallthrough]];
      default:
        return ParseError(t.name_, line,
                          "action {{" + std::string(action) + "}} stands where no value may go (tag, name or script)");
    }
    t.literal_size_ += literal.size();
    // The leading dot is dropped, so the stored path is "Header.Title", the form SplitPath
    // expects.
    t.pieces_.push_back(Piece{std::move(literal), std::string(action.substr(1)), esc});
    literal.clear();
    pos = close + 2;
  }
  t.literal_size_ += literal.size();
  // The last piece has no path and only its literal is written; a template without actions is this
  // single piece.
  t.pieces_.push_back(Piece{std::move(literal), {}, Escape::kHTML});
  return t;
}

Result<void> Template::Execute(const TemplateLookup& lookup, std::string& out) const {
  // Only literal text is reserved for; values are unknown until looked up.
  out.reserve(out.size() + literal_size_);
  for (const Piece& p : pieces_) {
    out += p.literal;
    if (p.path.empty()) continue;
    std::optional<TemplateValue> v = lookup(p.path);
    // A missing field stops execution; out keeps everything appended so far.
    if (!v) {
      return Error("template: " + name_ + ": executing at <." + p.path + ">: no field \"" + p.path +
                   "\" in the data");
    }
    // A trusted value is inserted as is at any position, bypassing the escape chosen at parse
    // time.
    if (v->trusted) {
      out += v->text;
      continue;
    }
    switch (p.escape) {
      case Escape::kHTML: AppendHTMLEscaped(out, v->text); break;
      case Escape::kAttr: AppendAttrEscaped(out, v->text); break;
      case Escape::kUnquotedAttr: AppendUnquotedAttrEscaped(out, v->text); break;
      case Escape::kCSS: AppendCSSEscaped(out, v->text); break;
    }
  }
  return {};
}

}  // namespace qp::pdf
