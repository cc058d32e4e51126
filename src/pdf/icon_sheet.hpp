// IconSheet: the icons style sheet, cut into its top-level rules once, so
// that each HTML document carries only the part of it that can affect it.
//
// The sheet is mostly one rule per icon (".bi-alarm::before { content: ... }")
// behind a shared part: the @font-face rule with the inline font (two thirds
// of the sheet) and the rule that gives every icon class that font. A
// document that names no icon class and not the font's family gets none of
// it; one that does gets the shared part and the rules of the icons it names.
// Rules the parser does not recognise as icon rules go into every document,
// and a sheet it cannot parse is carried whole: unknown parts are never cut.
//
// Immutable after Parse; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qp::pdf {

class IconSheet {
 public:
  static IconSheet Parse(std::string text);

  // Appends to `out` what a document with this body and this caller CSS
  // needs of the sheet, in the sheet's own order (nothing at all when it
  // needs none). The whole sheet when the document needs all of it.
  void AppendNeeded(std::string& out, std::string_view content, std::string_view css) const;

  const std::string& whole() const { return text_; }
  // False when the sheet did not parse and is always carried whole.
  bool parsed() const { return parsed_; }

 private:
  enum class Kind : std::uint8_t {
    kAlways,  // may affect any document
    kShared,  // the font, the rules for every icon class, comments
    kIcon,    // the rule of one or more named icons
  };
  struct Chunk {
    std::size_t begin;  // leading white space included
    std::size_t end;
    Kind kind;
  };

  // What a document names: whether it uses the sheet at all, and which
  // icon rules (indexes into chunks_) it needs.
  struct Use {
    bool any = false;
    bool whole = false;  // something the scan cannot see through
    std::vector<bool> icons;
  };
  void Scan(std::string_view lowered, Use& use) const;

  std::string text_;
  bool parsed_ = false;
  std::vector<Chunk> chunks_;
  std::size_t always_ = 0;  // chunks of kind kAlways
  // Icon name after the "bi-" prefix, lower case, to the chunks naming it.
  std::unordered_map<std::string, std::vector<std::uint32_t>> byName_;
  // Font families the sheet declares, lower case.
  std::vector<std::string> families_;
};

}  // namespace qp::pdf
