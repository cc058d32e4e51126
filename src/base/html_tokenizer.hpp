// A streaming HTML5 tokenizer: it turns markup into a flat sequence of start
// tags, end tags, text, comments and doctypes without building a tree, so
// unbalanced markup keeps its order and nesting exactly as written.
//
// It follows the tokenization rules of HTML5 outside foreign content:
// - tag and attribute names are lower-cased (ASCII);
// - character references are decoded in text and attribute values, including
//   the legacy names that may appear without ';' and the attribute exception
//   for those followed by '=' or a letter or digit; numeric references map
//   0x80-0x9F through the windows-1252 table, and NUL, surrogates and values
//   past U+10FFFF become U+FFFD;
// - CR and CR LF become LF everywhere; NUL becomes U+FFFD except in ordinary
//   text, where it is kept;
// - after a start tag of style, xmp, iframe, noembed, noframes or noscript the
//   text up to the matching end tag is raw; textarea and title are the same
//   except that references are decoded; script follows the script data rules
//   (the <!-- and <script> escapes); plaintext runs to the end of the input;
// - duplicate attributes are all kept, in input order;
// - "<?...", "<!...", "</" followed by a non-letter and CDATA sections become
//   comments (bogus comments); "</>" yields nothing;
// - a tag cut off by the end of the input is dropped.
//
// Work is linear in the input size and nothing recurses. Views handed out by
// token() stay valid until the next call of Next() or until the tokenizer is
// destroyed, whichever comes first; the input must outlive the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp {

enum class HtmlTokenType { kText, kStartTag, kEndTag, kComment, kDoctype };

struct HtmlAttribute {
  std::string_view name;   // lower case
  std::string_view value;  // references decoded; empty when the value is missing
};

struct HtmlToken {
  HtmlTokenType type = HtmlTokenType::kText;
  // Tags: the element name in lower case. Doctype: the doctype name in lower case.
  std::string_view name;
  // Text: the characters, references decoded unless the text is raw.
  // Comment: the comment text. Doctype: everything after the keyword, trimmed.
  std::string_view data;
  std::span<const HtmlAttribute> attributes;  // start tags only
  bool self_closing = false;                  // the tag ended in "/>"
  // The source text of the token (after newline normalisation).
  std::string_view raw;
};

// Inputs are limited to 512 MiB, so that the offsets of one tag stay small.
inline constexpr std::size_t kMaxHtmlInputSize = std::size_t{1} << 29;

struct HtmlTokenizerOptions {
  // A token whose source text is longer than this fails the tokenizer.
  // Zero means no limit.
  std::size_t max_token_size = 0;
};

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view input, HtmlTokenizerOptions options = {});
  HtmlTokenizer(const HtmlTokenizer&) = delete;
  HtmlTokenizer& operator=(const HtmlTokenizer&) = delete;

  // Moves to the next token. False at the end of the input or on failure
  // (a token over the limit, an input over kMaxHtmlInputSize); failed()
  // tells the two apart.
  bool Next();
  const HtmlToken& token() const { return token_; }

  bool failed() const { return failed_; }
  // The reason of the failure; meaningful only when failed().
  const Error& error() const { return error_; }

 private:
  enum class Mode { kData, kRcdata, kRawtext, kScriptData, kPlaintext };
  // Attributes are kept as slices until the tag is complete, since scratch_
  // may move while it grows. Kept small: a hostile tag may hold millions.
  struct Slice {
    std::uint32_t begin = 0;
    std::uint32_t size : 31 = 0;
    std::uint32_t in_scratch : 1 = 0;  // the bytes live in scratch_, not in the input
  };
  struct PendingAttribute {
    Slice name;
    Slice value;
  };

  bool NextInData(std::size_t start);
  bool NextInRawText(std::size_t start);
  bool ReadTag(std::size_t start, bool end_tag);
  bool ReadComment(std::size_t start);
  bool ReadBogusComment(std::size_t start, std::size_t data_begin);
  bool ReadDoctype(std::size_t start, std::size_t data_begin);
  bool EmitText(std::size_t begin, std::size_t end, bool decode_refs, bool replace_nul);
  bool Finish(std::size_t start);
  // `plain`: the name has no upper-case letter or NUL, so it is used as written.
  Slice NameSlice(std::size_t begin, std::size_t end, bool plain);
  Slice ValueSlice(std::size_t begin, std::size_t end);
  std::string_view View(const Slice& s) const;
  static Slice MakeSlice(std::size_t begin, std::size_t end, bool in_scratch);
  std::size_t FindRawTextEnd(std::size_t from) const;
  std::size_t FindScriptEnd(std::size_t from) const;
  bool IsEndTagOf(std::size_t at, std::string_view name) const;
  void Fail(std::string text);

  std::string normalized_;  // the input with newlines normalised, when it had CRs
  std::string_view in_;
  std::size_t pos_ = 0;
  HtmlTokenizerOptions options_;
  Mode mode_ = Mode::kData;
  std::string raw_tag_;  // the element whose raw text is being read

  HtmlToken token_;
  std::string scratch_;  // decoded bytes of the current token
  std::vector<PendingAttribute> pending_;
  std::vector<HtmlAttribute> attributes_;
  bool failed_ = false;
  Error error_;
};

}  // namespace qp
