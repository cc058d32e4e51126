#include "pdf/resource_hints.hpp"

#include <cstddef>
#include <vector>

#include "base/html_tokenizer.hpp"
#include "base/text.hpp"

namespace qp::pdf {
namespace {

constexpr std::string_view kHintRels[] = {"prefetch", "preconnect", "dns-prefetch",
                                          "preload",  "modulepreload", "prerender"};
constexpr std::string_view kWatchedNames[] = {"link", "meta", "base"};
constexpr std::size_t kNameLength = 4;  // each of kWatchedNames
constexpr std::string_view kEscapedLessThan = "&lt;";

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool HasHintRel(std::string_view rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && IsHtmlSpace(rel[i])) ++i;
    std::size_t start = i;
    while (i < rel.size() && !IsHtmlSpace(rel[i])) ++i;
    std::string_view token = rel.substr(start, i - start);
    for (std::string_view hint : kHintRels) {
      if (EqualFold(token, hint)) return true;
    }
  }
  return false;
}

bool IsWatchedName(std::string_view name) {
  for (std::string_view watched : kWatchedNames) {
    if (EqualFold(name, watched)) return true;
  }
  return false;
}

// Whether a start tag of a watched element goes. Every rel and every
// http-equiv counts, duplicates included: which duplicate a parser keeps is
// not this function's business.
bool Removed(const HtmlToken& tag) {
  if (tag.name == "base") return true;
  for (const HtmlAttribute& a : tag.attributes) {
    if (tag.name == "link" && a.name == "rel" && HasHintRel(a.value)) return true;
    if (tag.name == "meta" && a.name == "http-equiv") return true;
  }
  return false;
}

// The position of the next "<" at or after `from` that would open a watched
// tag if a parser read markup there: the name in any letter case, then a
// blank, "/", ">" or the end of the input.
std::size_t FindCandidate(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.size() - i - 1 < kNameLength || !IsWatchedName(s.substr(i + 1, kNameLength))) continue;
    std::size_t after = i + 1 + kNameLength;
    if (after == s.size() || IsHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

bool MayHoldCandidate(std::string_view s) { return FindCandidate(s, 0) != std::string_view::npos; }

// The tokenizer reads CR and CR LF as LF; positions found in that reading
// are carried back to the input by walking both in step.
class SourcePosition {
 public:
  explicit SourcePosition(std::string_view input) : input_(input) {}
  // The input position of normalised position `target`; targets must not
  // decrease from call to call.
  std::size_t Of(std::size_t target) {
    while (normalized_ < target && source_ < input_.size()) {
      const bool crlf = input_[source_] == '\r' && source_ + 1 < input_.size() && input_[source_ + 1] == '\n';
      source_ += crlf ? 2 : 1;
      ++normalized_;
    }
    return source_;
  }

 private:
  std::string_view input_;
  std::size_t source_ = 0;
  std::size_t normalized_ = 0;
};

struct Tag {
  std::size_t begin;
  std::size_t end;
  bool removed;
};

// A removal of [begin, end), or with `escape` the "<" at begin written as "&lt;".
struct Edit {
  std::size_t begin;
  std::size_t end;
  bool escape;
};

}  // namespace

Result<std::string> removeResourceHints(std::string_view html) {
  if (!MayHoldCandidate(html)) return std::string(html);

  std::string normalized;
  std::string_view view = html;
  if (html.find('\r') != std::string_view::npos) {
    normalized.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
      normalized.push_back(html[i] == '\r' ? '\n' : html[i]);
      if (html[i] == '\r' && i + 1 < html.size() && html[i + 1] == '\n') ++i;
    }
    view = normalized;
  }

  std::vector<Tag> tags;
  HtmlTokenizer tokenizer(view);
  while (tokenizer.Next()) {
    const HtmlToken& t = tokenizer.token();
    if (t.type != HtmlTokenType::kStartTag || !IsWatchedName(t.name)) continue;
    const auto begin = static_cast<std::size_t>(t.raw.data() - view.data());
    tags.push_back({begin, begin + t.raw.size(), Removed(t)});
  }
  if (tokenizer.failed()) return tokenizer.error();

  // Every real watched start tag is also a candidate, so one walk over the
  // candidates meets the tags in order.
  std::vector<Edit> edits;
  std::size_t next_tag = 0;
  for (std::size_t i = FindCandidate(view, 0); i != std::string_view::npos;) {
    while (next_tag < tags.size() && tags[next_tag].begin < i) ++next_tag;
    if (next_tag < tags.size() && tags[next_tag].begin == i) {
      const Tag& tag = tags[next_tag];
      if (tag.removed) {
        edits.push_back({tag.begin, tag.end, false});
        i = FindCandidate(view, tag.end);
        continue;
      }
    } else {
      edits.push_back({i, i + 1, true});
    }
    i = FindCandidate(view, i + 1);
  }

  std::string out;
  out.reserve(html.size() + edits.size() * kEscapedLessThan.size());
  SourcePosition source(html);
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    const std::size_t begin = source.Of(e.begin);
    const std::size_t end = source.Of(e.end);
    out.append(html.substr(copied, begin - copied));
    if (e.escape) {
      out += kEscapedLessThan;
    } else if (!out.empty() && out.back() == '<') {
      // Text that ends in "<" would otherwise open a tag with whatever
      // follows the removed one.
      out.pop_back();
      out += kEscapedLessThan;
    }
    copied = end;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace qp::pdf
