/*
 * Builds complete HTML documents from two parsed templates and reads template and asset files from
 * a disk folder or the compiled-in copy. TemplateBuilder::New picks each folder by a probe file,
 * parses base.html and table-wrapper.html, and loads the icon sheet once before returning.
 * BuildHTML fills the body's placeholders, assembles the embedded CSS from styles.css (read on
 * every call) plus the whole or trimmed icon sheet, then runs the base template. BuildTableHTML
 * runs the table template alone. Both lookups answer their own top-level fields and pass
 * everything else to LookupShared; the disk icon-sheet cache is the only state shared between
 * calls and is guarded by sheetMu_.
 */
#include "pdf/template.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/embedded.hpp"

namespace qp::pdf {
namespace {

// Example: ("tpl", "base.html") and ("tpl/", "base.html") both give "tpl/base.html"; an empty dir
// gives "base.html" with no leading slash.
std::string JoinPath(std::string_view dir, std::string_view file) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(file);
  return p;
}

// Template fields that are booleans reach the templates as the words "true" or "false".
std::string_view BoolText(bool b) { return b ? "true" : "false"; }

// Field paths of the header and footer records, shared by both templates.
std::optional<TemplateValue> LookupHeader(std::string_view f, const HeaderConfig& h) {
  if (f == "LogoBase64") return TemplateValue{h.LogoBase64};
  if (f == "Text") return TemplateValue{h.Text};
  if (f == "Title") return TemplateValue{h.Title};
  if (f == "Subtitle") return TemplateValue{h.Subtitle};
  if (f == "Author") return TemplateValue{h.Author};
  if (f == "Date") return TemplateValue{h.Date};
  if (f == "ShowDate") return TemplateValue{BoolText(h.ShowDate)};
  if (f == "DateFormat") return TemplateValue{h.DateFormat};
  if (f == "Timezone") return TemplateValue{h.Timezone};
  // An unknown field gives nothing, which makes Template::Execute fail with a "no field" error.
  return std::nullopt;
}

std::optional<TemplateValue> LookupFooter(std::string_view f, const FooterConfig& ft) {
  if (f == "Username") return TemplateValue{ft.Username};
  if (f == "Date") return TemplateValue{ft.Date};
  if (f == "ShowPageNumbers") return TemplateValue{BoolText(ft.ShowPageNumbers)};
  if (f == "CustomText") return TemplateValue{ft.CustomText};
  if (f == "ShowDate") return TemplateValue{BoolText(ft.ShowDate)};
  if (f == "DateFormat") return TemplateValue{ft.DateFormat};
  if (f == "Timezone") return TemplateValue{ft.Timezone};
  return std::nullopt;
}

std::optional<TemplateValue> LookupLabels(std::string_view f, const locale::PaginationLabels& l) {
  if (f == "Page") return TemplateValue{l.Page};
  if (f == "Of") return TemplateValue{l.Of};
  return std::nullopt;
}

// Splits "Header.Title" into "Header" and "Title" (the second part empty for
// a one-part path).
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  // Only the first dot splits: "Header.Title.X" gives "Header" and "Title.X", which no lookup
  // accepts.
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {path, {}};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

template <class Data>
std::optional<TemplateValue> LookupShared(std::string_view head, std::string_view tail, const Data& d) {
  // A group name without a field, such as "Header" alone, falls through and ends as nullopt.
  if (head == "Header" && !tail.empty()) return LookupHeader(tail, d.Header);
  if (head == "Footer" && !tail.empty()) return LookupFooter(tail, d.Footer);
  if (head == "Labels" && !tail.empty()) return LookupLabels(tail, d.Labels);
  // Any other two-part path, such as "Locale.X", is refused here.
  if (!tail.empty()) return std::nullopt;
  if (head == "Locale") return TemplateValue{d.Locale};
  // CSS is flagged trusted so Execute inserts it unescaped; Locale is escaped for wherever the
  // template puts it.
  if (head == "CSS") return TemplateValue{d.CSS, true};
  return std::nullopt;
}

// Placeholder names allow only ASCII letters, narrower than template-engine field names, which
// also allow digits and underscores.
bool IsPlaceholderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Matches "{{" ws* "." name ("." name)? ws* "}}" at `pos`; returns the end of
// the match and the name, or npos.
size_t MatchPlaceholder(std::string_view s, size_t pos, std::string_view& name) {
  // Trace of "{{ .Header.Title }}" at 0: i skips the blank to the dot at 3, the first name runs
  // from 4 to 10, the second from 11 to 16, blanks are skipped to 17, "}}" matches, and 19 is
  // returned with name "Header.Title".
  size_t i = pos + 2;
  while (i < s.size() && IsPlaceholderSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '.') return std::string_view::npos;
  size_t start = ++i;
  while (i < s.size() && IsAsciiLetter(s[i])) ++i;
  if (i == start) return std::string_view::npos;
  if (i < s.size() && s[i] == '.') {
    size_t second = i + 1;
    size_t j = second;
    while (j < s.size() && IsAsciiLetter(s[j])) ++j;
    // For "{{.Header.}}" i stays on the dot, so the "}}" test below sees ".}" and fails.
    if (j > second) i = j;  // otherwise the "." is not part of the name and the match fails below
  }
  name = s.substr(start, i - start);
  while (i < s.size() && IsPlaceholderSpace(s[i])) ++i;
  if (s.substr(i, 2) != "}}") return std::string_view::npos;
  return i + 2;
}

// Only these string fields can be filled; any other name, such as Header.LogoBase64 or
// Footer.ShowDate, returns null and the placeholder stays in the text unchanged.
const std::string* PlaceholderValue(std::string_view name, const TemplateData& d) {
  if (name == "Locale") return &d.Locale;
  if (name == "Header.Title") return &d.Header.Title;
  if (name == "Header.Subtitle") return &d.Header.Subtitle;
  if (name == "Header.Author") return &d.Header.Author;
  if (name == "Header.Date") return &d.Header.Date;
  if (name == "Header.Text") return &d.Header.Text;
  if (name == "Footer.Username") return &d.Footer.Username;
  if (name == "Footer.CustomText") return &d.Footer.CustomText;
  if (name == "Footer.Date") return &d.Footer.Date;
  if (name == "Labels.Page") return &d.Labels.Page;
  if (name == "Labels.Of") return &d.Labels.Of;
  return nullptr;
}

}  // namespace

// The built-in folder is looked up by joined name among the compiled-in files; a disk file is read
// whole in binary mode, with errno text in the error.
Result<std::string> TemplateFolder::Read(std::string_view file) const {
  if (embedded()) {
    std::string name = JoinPath(embedded_name, file);
    if (auto bytes = FindEmbedded(name)) return std::string(*bytes);
    return Error("open " + name + ": file does not exist");
  }
  std::string path = JoinPath(disk_path, file);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return std::move(ss).str();
}

TemplateFolder dirOrEmbedded(const std::string& disk, std::string_view probe, std::string_view embedded) {
  struct stat st{};
  // Any stat failure, not only a missing file, selects the built-in folder. The disk result keeps
  // the embedded name too, but Read then uses only the disk path.
  if (::stat(JoinPath(disk, probe).c_str(), &st) == 0) return TemplateFolder{disk, std::string(embedded)};
  return TemplateFolder{{}, std::string(embedded)};
}

TemplateBuilder::TemplateBuilder(Template base, Template table, TemplateFolder templates, TemplateFolder assets,
                                 IconSheetUse icons)
    : baseTemplate_(std::move(base)),
      tableTemplate_(std::move(table)),
      templates_(std::move(templates)),
      assets_(std::move(assets)),
      iconUse_(icons) {}

// Built-in assets are parsed once per process in a function static shared by every builder, and a
// failed read stays null for good. Disk assets are checked by a stat on every call and reparsed
// when the stamp differs.
std::shared_ptr<const IconSheet> TemplateBuilder::iconSheet() const {
  static constexpr std::string_view kFile = "bootstrap-icons.css";
  if (assets_.embedded()) {
    static const std::shared_ptr<const IconSheet> builtin = [] {
      auto text = TemplateFolder{{}, "assets"}.Read(kFile);
      return text ? std::make_shared<const IconSheet>(IconSheet::Parse(std::move(*text))) : nullptr;
    }();
    return builtin;
  }
  struct stat st{};
  // A failed stat returns null but leaves the cached stamp and sheet untouched, so a file that
  // comes back unchanged is served from the cache again.
  if (::stat(JoinPath(assets_.disk_path, kFile).c_str(), &st) != 0) return nullptr;
  FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  {
    std::lock_guard lock(sheetMu_);
    // A matching stamp returns the cached result, which is null when the last read or parse
    // failed.
    if (sheetStamp_ == stamp) return diskSheet_;
  }
  // Read after the stat: a file that changes in between is newer than its
  // stamp, so the next document sees a new stamp and reads it again.
  auto text = assets_.Read(kFile);
  // A read failure gives null, which is cached under the stamp like a parsed sheet.
  auto sheet = text ? std::make_shared<const IconSheet>(IconSheet::Parse(std::move(*text))) : nullptr;
  // File times advance in clock ticks of a few milliseconds: a rewrite of
  // the same size within the tick of the stat would keep the stamp. A file
  // changed that recently is not kept, so it is read again until it is older.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds are compared: with ctime at 101.9 s and now at 103.0 s the difference counts as
  // 2, so the file is treated as settled.
  const bool settled = now.tv_sec - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) >= 2;
  std::lock_guard lock(sheetMu_);
  // An unsettled file leaves no stamp, so every call reads and parses it again while diskSheet_
  // keeps the latest parse; concurrent callers may both read, and the last one to take the lock
  // stores its sheet.
  sheetStamp_ = settled ? std::optional<FileStamp>(stamp) : std::nullopt;
  diskSheet_ = sheet;
  return sheet;
}

Result<std::shared_ptr<const TemplateBuilder>> TemplateBuilder::New(const std::string& templates_dir,
                                                                    const std::string& assets_dir,
                                                                    IconSheetUse icons) {
  // A templates folder counts as disk only when it holds base.html; from then on every template
  // file, styles.css included, is read from disk with no per-file fallback.
  TemplateFolder templates = dirOrEmbedded(templates_dir, "base.html", "templates");
  TemplateFolder assets = dirOrEmbedded(assets_dir, "bootstrap-icons.css", "assets");

  auto parse = [&](std::string_view file, std::string_view what) -> Result<Template> {
    auto text = templates.Read(file);
    if (!text) return Wrap(what, text.error());
    auto t = Template::Parse(std::string(file), *text);
    if (!t) return Wrap(what, t.error());
    return t;
  };
  auto base = parse("base.html", "failed to parse base template");
  if (!base) return base.error();
  auto table = parse("table-wrapper.html", "failed to parse table template");
  if (!table) return table.error();
  // Built with new because the constructor is private to the class.
  std::shared_ptr<const TemplateBuilder> builder(
      new TemplateBuilder(std::move(*base), std::move(*table), std::move(templates), std::move(assets), icons));
  // The result is discarded; the call only fills the cache or the function static.
  builder->iconSheet();  // parsed now rather than in the first document's time
  return builder;
}

// Data is taken by value because Content and EmbeddedCSS are rewritten before the template runs.
Result<std::string> TemplateBuilder::BuildHTML(TemplateData data) const {
  auto styles = templates_.Read("styles.css");
  if (!styles) return Wrap("failed to read css", styles.error());
  // Placeholders are filled first so AppendNeeded sees the body's final text when picking icons.
  data.Content = fillPlaceholders(data.Content, data);
  std::string embedded = std::move(*styles);
  if (auto icons = iconSheet()) {
    embedded.push_back('\n');
    const size_t before = embedded.size();
    if (iconUse_ == IconSheetUse::kWhole) {
      embedded += icons->whole();
    } else {
      icons->AppendNeeded(embedded, data.Content, data.CSS);
    }
    // Drops the separating newline when no icon rule was appended, leaving the styles exactly as
    // read.
    if (embedded.size() == before) embedded.pop_back();
  }
  data.EmbeddedCSS = std::move(embedded);

  std::string out;
  out.reserve(data.EmbeddedCSS.size() + data.Content.size() + data.CSS.size() + 1024);
  auto r = baseTemplate_.Execute(
      [&](std::string_view path) -> std::optional<TemplateValue> {
        auto [head, tail] = SplitPath(path);
        // Content and EmbeddedCSS are flagged trusted and go in unescaped.
        if (tail.empty() && head == "Content") return TemplateValue{data.Content, true};
        if (tail.empty() && head == "EmbeddedCSS") return TemplateValue{data.EmbeddedCSS, true};
        return LookupShared(head, tail, data);
      },
      out);
  if (!r) return Wrap("failed to execute base template", r.error());
  return out;
}

Result<std::string> TemplateBuilder::BuildTableHTML(const TableTemplateData& data) const {
  std::string out;
  out.reserve(data.TableHTML.size() + data.CSS.size() + 4096);
  auto r = tableTemplate_.Execute(
      [&](std::string_view path) -> std::optional<TemplateValue> {
        auto [head, tail] = SplitPath(path);
        if (tail.empty() && head == "TableHTML") return TemplateValue{data.TableHTML, true};
        // PageCSS is not flagged trusted, so Execute escapes it for its position, with CSS escapes
        // inside a style element.
        if (tail.empty() && head == "PageCSS") return TemplateValue{data.PageCSS};
        return LookupShared(head, tail, data);
      },
      out);
  if (!r) return Wrap("failed to execute table template", r.error());
  return out;
}

// Example: "Hi {{.Header.Author}}!" with Author "A&B" gives "Hi A&amp;B!". A match whose name has
// no value is skipped without advancing copied, so its text is copied later unchanged. Values go
// into out and the search continues in content after end, so inserted text is never scanned.
std::string fillPlaceholders(std::string_view content, const TemplateData& data) {
  size_t open = content.find("{{");
  if (open == std::string_view::npos) return std::string(content);
  std::string out;
  out.reserve(content.size() + 64);
  size_t copied = 0;
  while (open != std::string_view::npos) {
    std::string_view name;
    size_t end = MatchPlaceholder(content, open, name);
    if (end == std::string_view::npos) {
      // Advancing by one lets "{{{.Locale}}" match at the second brace.
      open = content.find("{{", open + 1);
      continue;
    }
    if (const std::string* value = PlaceholderValue(name, data)) {
      out.append(content.substr(copied, open - copied));
      AppendHTMLEscaped(out, *value);
      copied = end;
    }
    open = content.find("{{", end);
  }
  out.append(content.substr(copied));
  return out;
}

}  // namespace qp::pdf
