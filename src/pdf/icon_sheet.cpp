#include "pdf/icon_sheet.hpp"

#include <array>

namespace qp::pdf {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
unsigned long HexValue(char c) {
  c = Lower(c);
  return static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Characters of an icon name after the "bi-" prefix (lower case text).
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }
// Characters that continue a CSS identifier or an HTML class token next to
// "bi": when one touches "bi" on either side, it is not the "bi" class.
bool IsIdentChar(char c) { return IsNameChar(c) || c == '\\' || static_cast<unsigned char>(c) >= 0x80; }
bool IsBase64Char(char c) {  // lower case text
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Index just past the string that opens at `i`, or npos when it does not
// end (CSS ends a string at a line feed, a case this parser does not follow).
std::size_t SkipString(std::string_view s, std::size_t i) {
  const char quote = s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == quote) {
      return j + 1;
    } else if (s[j] == '\n') {
      return npos;
    }
  }
  return npos;
}

std::size_t SkipComment(std::string_view s, std::size_t i) {
  std::size_t end = s.find("*/", i + 2);
  return end == npos ? npos : end + 2;
}

// The first of `stops` at `i` or later that stands outside strings,
// comments, escapes, parentheses and brackets; npos when the text ends
// first or a brace or a closing bracket shows up out of place.
std::size_t FindTopLevel(std::string_view s, std::size_t i, std::string_view stops) {
  int depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '\\') {
      ++j;
      continue;
    }
    if (c == '"' || c == '\'') {
      j = SkipString(s, j);
      if (j == npos) return npos;
      --j;
      continue;
    }
    if (c == '/' && j + 1 < s.size() && s[j + 1] == '*') {
      j = SkipComment(s, j);
      if (j == npos) return npos;
      --j;
      continue;
    }
    if (depth == 0 && stops.find(c) != npos) return j;
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      if (depth == 0) return npos;
      --depth;
    } else if (c == '{' || c == '}') {
      return npos;
    }
  }
  return npos;
}

// Index just past the block whose "{" is at `i`, or npos when unbalanced.
std::size_t BlockEnd(std::string_view s, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '\\') {
      ++j;
    } else if (c == '"' || c == '\'') {
      j = SkipString(s, j);
      if (j == npos) return npos;
      --j;
    } else if (c == '/' && j + 1 < s.size() && s[j + 1] == '*') {
      j = SkipComment(s, j);
      if (j == npos) return npos;
      --j;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return j + 1;
    }
  }
  return npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The family an @font-face block declares, lower case and unquoted; empty
// when it is not one plain name.
std::string FamilyOf(std::string_view block) {
  const std::string lower = Lowered(block);
  std::size_t at = lower.find("font-family");
  if (at == npos) return {};
  std::size_t i = at + 11;
  while (i < lower.size() && IsSpace(lower[i])) ++i;
  if (i >= lower.size() || lower[i] != ':') return {};
  std::size_t end = lower.find_first_of(";}", i);
  if (end == npos) return {};
  std::string_view value = Trim(std::string_view(lower).substr(i + 1, end - i - 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty() || value.find_first_of(",\\\"'") != npos) return {};
  return std::string(value);
}

enum class SelectorKind { kOther, kBase, kIcon };

// Recognises the selectors of icon rules: ".bi-NAME", the "bi" class and
// the attribute tests for a "bi-" class, each optionally with ::before or
// ::after. Anything else may match any element.
SelectorKind Classify(std::string_view sel, std::string& name) {
  sel = Trim(sel);
  if (sel.find("/*") != npos) return SelectorKind::kOther;
  for (std::string_view suffix : {"::before", "::after", ":before", ":after"}) {
    if (sel.size() > suffix.size() && sel.substr(sel.size() - suffix.size()) == suffix) {
      sel.remove_suffix(suffix.size());
      break;
    }
  }
  if (sel == ".bi") return SelectorKind::kBase;
  for (std::string_view base : {R"([class^="bi-"])", R"([class*=" bi-"])", R"([class^='bi-'])", R"([class*=' bi-'])"}) {
    if (sel == base) return SelectorKind::kBase;
  }
  if (sel.size() > 4 && sel.substr(0, 4) == ".bi-") {
    name = Lowered(sel.substr(4));
    for (char c : name) {
      if (!IsNameChar(c)) return SelectorKind::kOther;
    }
    return SelectorKind::kIcon;
  }
  return SelectorKind::kOther;
}

// Selectors of a rule's prelude, split at top-level commas.
std::vector<std::string_view> SplitSelectors(std::string_view prelude) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t comma = FindTopLevel(prelude, from, ",");
    if (comma == npos) {
      out.push_back(prelude.substr(from));
      return out;
    }
    out.push_back(prelude.substr(from, comma - from));
    from = comma + 1;
  }
}

// The text as the browser may read it: HTML character references and CSS
// escapes resolved (both, everywhere: a style attribute goes through both),
// in lower case. Characters outside ASCII come out as one byte 0x80, which
// is all the scan needs to know of them.
std::string Decoded(std::string_view t) {
  auto put = [](std::string& out, unsigned long cp) {
    if (cp == 0 || cp >= 0x80) {
      out.push_back('\x80');
    } else {
      out.push_back(Lower(static_cast<char>(cp)));
    }
  };
  std::string html;
  html.reserve(t.size());
  static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{{
      {"tab;", '\t'}, {"newline;", '\n'}, {"lowbar;", '_'}, {"underbar;", '_'}, {"bsol;", '\\'}}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') {
      html.push_back(t[i]);
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '#') {
      std::size_t j = i + 2;
      const bool hex = j < t.size() && t[j] == 'x';
      if (hex) ++j;
      unsigned long cp = 0;
      const std::size_t digits = j;
      while (j < t.size() && (hex ? IsHex(t[j]) : (t[j] >= '0' && t[j] <= '9'))) {
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + HexValue(t[j]);
        ++j;
      }
      if (j > digits) {
        if (j < t.size() && t[j] == ';') ++j;
        put(html, cp);
        i = j - 1;
        continue;
      }
    } else {
      bool named = false;
      for (const auto& [ref, c] : kNamed) {
        if (t.substr(i + 1, ref.size()) == ref) {
          html.push_back(c);
          i += ref.size();
          named = true;
          break;
        }
      }
      if (named) continue;
    }
    html.push_back('&');
  }
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '\\') {
      out.push_back(html[i]);
      continue;
    }
    std::size_t j = i + 1;
    if (j >= html.size()) break;
    if (IsHex(html[j])) {
      unsigned long cp = 0;
      std::size_t k = j;
      for (; k < html.size() && k - j < 6 && IsHex(html[k]); ++k) {
        cp = cp * 16 + HexValue(html[k]);
      }
      if (k < html.size() && html[k] == '\r' && k + 1 < html.size() && html[k + 1] == '\n') {
        k += 2;
      } else if (k < html.size() && IsSpace(html[k])) {
        ++k;
      }
      put(out, cp);
      i = k - 1;
    } else if (html[j] == '\n') {
      i = j;  // a line continuation inside a string
    } else {
      out.push_back(html[j]);
      i = j;
    }
  }
  return out;
}

// Whether the text holds a reference or an escape that the scan of the raw
// text could misread. The sanitizer's own references ("&amp;", "&lt;",
// "&gt;", "&#34;", "&#39;", "&#13;") stand for characters that end a name,
// as their closing ";" does in the raw text: they hide nothing.
bool MayHideNames(std::string_view t) {
  static constexpr std::array<std::string_view, 6> kPlain{"amp;", "lt;", "gt;", "#34;", "#39;", "#13;"};
  if (t.find('\\') != npos) return true;
  for (std::size_t i = t.find('&'); i != npos; i = t.find('&', i + 1)) {
    bool plain = false;
    for (std::string_view ref : kPlain) plain = plain || t.substr(i + 1, ref.size()) == ref;
    if (!plain) return true;
  }
  return false;
}

}  // namespace

IconSheet IconSheet::Parse(std::string text) {
  IconSheet sheet;
  sheet.text_ = std::move(text);
  const std::string_view s = sheet.text_;
  auto fail = [&sheet] {
    sheet.chunks_.clear();
    sheet.byName_.clear();
    sheet.families_.clear();
    sheet.always_ = 0;
    return std::move(sheet);
  };
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = pos;
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos == s.size()) break;
    std::size_t end;
    Kind kind = Kind::kAlways;
    if (s.substr(pos, 2) == "/*") {
      end = SkipComment(s, pos);
      if (end == npos) return fail();
      kind = Kind::kShared;
    } else if (s[pos] == '@') {
      std::size_t stop = FindTopLevel(s, pos, "{;");
      if (stop == npos) return fail();
      end = s[stop] == ';' ? stop + 1 : BlockEnd(s, stop);
      if (end == npos) return fail();
      std::size_t n = pos + 1;
      while (n < s.size() && (IsNameChar(Lower(s[n])))) ++n;
      if (Lowered(s.substr(pos + 1, n - pos - 1)) == "font-face" && s[stop] == '{') {
        std::string family = FamilyOf(s.substr(stop, end - stop));
        if (!family.empty()) {
          sheet.families_.push_back(std::move(family));
          kind = Kind::kShared;
        }
      }
    } else {
      std::size_t stop = FindTopLevel(s, pos, "{;");
      if (stop == npos || s[stop] != '{') return fail();
      end = BlockEnd(s, stop);
      if (end == npos) return fail();
      bool base = false, other = false;
      std::vector<std::string> names;
      for (std::string_view sel : SplitSelectors(s.substr(pos, stop - pos))) {
        std::string name;
        switch (Classify(sel, name)) {
          case SelectorKind::kOther: other = true; break;
          case SelectorKind::kBase: base = true; break;
          case SelectorKind::kIcon: names.push_back(std::move(name)); break;
        }
      }
      if (!other) {
        kind = base ? Kind::kShared : Kind::kIcon;
        if (!base) {
          for (auto& name : names) sheet.byName_[std::move(name)].push_back(static_cast<std::uint32_t>(sheet.chunks_.size()));
        }
      }
    }
    if (kind == Kind::kAlways) ++sheet.always_;
    sheet.chunks_.push_back(Chunk{start, end, kind});
    pos = end;
  }
  sheet.parsed_ = true;
  return sheet;
}

void IconSheet::Scan(std::string_view t, Use& use) const {
  // A style sheet the document pulls in from elsewhere could name the font
  // or an icon class where this scan cannot see it.
  if (t.find("@import") != npos || t.find("<link") != npos) {
    use.whole = true;
    return;
  }
  for (const auto& family : families_) {
    if (t.find(family) != npos) use.any = true;
  }
  // The base64 payload of a data URL is opaque to style sheets (and glued to
  // the token before it): a "bi" in it is chance, and a large picture has a
  // few.
  std::size_t from = 0;
  while (from < t.size()) {
    const std::size_t b64 = t.find(";base64,", from);
    const std::size_t to = b64 == npos ? t.size() : b64 + 8;
    const std::string_view part = t.substr(0, to);
    for (std::size_t p = part.find("bi", from); p != npos; p = part.find("bi", p + 2)) {
      const std::size_t after = p + 2;
      if (after < t.size() && t[after] == '-') {
        use.any = true;
        std::size_t e = after + 1;
        while (e < t.size() && IsNameChar(t[e])) ++e;
        if (e > after + 1) {
          auto it = byName_.find(std::string(t.substr(after + 1, e - after - 1)));
          if (it != byName_.end()) {
            for (std::uint32_t i : it->second) use.icons[i] = true;
          }
        }
      } else if ((p == 0 || !IsIdentChar(t[p - 1])) && (after >= t.size() || !IsIdentChar(t[after]))) {
        use.any = true;
      }
    }
    if (b64 == npos) break;
    from = to;
    while (from < t.size() && IsBase64Char(t[from])) ++from;
  }
}

void IconSheet::AppendNeeded(std::string& out, std::string_view content, std::string_view css) const {
  if (!parsed_) {
    out += text_;
    return;
  }
  Use use;
  use.icons.assign(chunks_.size(), false);
  std::string text;
  text.reserve(content.size() + css.size() + 1);
  text.append(content).push_back('\n');
  text.append(css);
  for (std::size_t i = 0, n = text.size(); i < n; ++i) text[i] = Lower(text[i]);
  Scan(text, use);
  if (!use.whole && MayHideNames(text)) Scan(Decoded(text), use);
  if (use.whole) {
    out += text_;
    return;
  }
  if (!use.any && always_ == 0) return;
  std::size_t needed = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const Kind k = chunks_[i].kind;
    needed += k == Kind::kAlways || (k == Kind::kShared && use.any) || use.icons[i];
  }
  if (needed == chunks_.size()) {
    out += text_;
    return;
  }
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const Kind k = chunks_[i].kind;
    if (k == Kind::kAlways || (k == Kind::kShared && use.any) || use.icons[i]) {
      out.append(text_, chunks_[i].begin, chunks_[i].end - chunks_[i].begin);
    }
  }
}

}  // namespace qp::pdf
