// Reads the block YAML that `kubectl kustomize` writes: documents separated
// by "---", maps of "key: value", lists of "- item" (also at the indentation
// of their key), plain or quoted scalars and "|" block texts. Flow
// collections, anchors and multi-line plain scalars are not read.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qp::testing {

struct Yaml {
  std::string scalar;
  std::vector<std::pair<std::string, Yaml>> map;
  std::vector<Yaml> list;

  // The member `key`, or an empty node.
  const Yaml& operator[](const std::string& key) const {
    for (const auto& [k, v] : map) {
      if (k == key) return v;
    }
    static const Yaml empty;
    return empty;
  }
  const Yaml& operator[](size_t i) const {
    static const Yaml empty;
    return i < list.size() ? list[i] : empty;
  }
  // The first list element whose `key` is `value`.
  const Yaml& Find(const std::string& key, const std::string& value) const {
    for (const auto& e : list) {
      if (e[key].scalar == value) return e;
    }
    static const Yaml empty;
    return empty;
  }
};

namespace yaml_detail {

struct Line {
  size_t indent;
  std::string text;
};

inline std::string Unquote(std::string s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

class Parser {
 public:
  explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}

  Yaml Block(size_t indent) {
    Yaml node;
    if (pos_ >= lines_.size()) return node;
    if (IsItem(lines_[pos_].text)) {
      while (pos_ < lines_.size() && lines_[pos_].indent == indent && IsItem(lines_[pos_].text)) {
        // The item's content continues as a block two columns further in.
        lines_[pos_].text = lines_[pos_].text.substr(2);
        lines_[pos_].indent = indent + 2;
        if (lines_[pos_].text.find(": ") == std::string::npos && lines_[pos_].text.back() != ':') {
          node.list.push_back(Yaml{Unquote(lines_[pos_].text), {}, {}});
          ++pos_;
        } else {
          node.list.push_back(Block(indent + 2));
        }
      }
      return node;
    }
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && !IsItem(lines_[pos_].text)) {
      const std::string& text = lines_[pos_].text;
      size_t colon = text.find(':');
      std::string key = Unquote(text.substr(0, colon));
      std::string rest = colon + 1 < text.size() ? text.substr(colon + 2) : "";
      ++pos_;
      Yaml value;
      if (rest == "|" || rest == "|-" || rest == ">") {
        while (pos_ < lines_.size() && lines_[pos_].indent > indent) {
          value.scalar += lines_[pos_].text + "\n";
          ++pos_;
        }
      } else if (!rest.empty()) {
        value.scalar = Unquote(rest);
      } else if (pos_ < lines_.size() &&
                 (lines_[pos_].indent > indent || (lines_[pos_].indent == indent && IsItem(lines_[pos_].text)))) {
        value = Block(lines_[pos_].indent);
      }
      node.map.emplace_back(std::move(key), std::move(value));
    }
    return node;
  }

 private:
  static bool IsItem(const std::string& t) { return t == "-" || t.rfind("- ", 0) == 0; }
  std::vector<Line> lines_;
  size_t pos_ = 0;
};

}  // namespace yaml_detail

// Every document of `text`.
inline std::vector<Yaml> ParseYamlDocuments(const std::string& text) {
  std::vector<Yaml> docs;
  std::vector<yaml_detail::Line> lines;
  auto flush = [&] {
    if (!lines.empty()) docs.push_back(yaml_detail::Parser(std::move(lines)).Block(0));
    lines.clear();
  };
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    if (raw == "---") {
      flush();
      continue;
    }
    size_t indent = raw.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    lines.push_back({indent, raw.substr(indent)});
  }
  flush();
  return docs;
}

}  // namespace qp::testing
