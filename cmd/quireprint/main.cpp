// quireprint: prints one local HTML, JSON or CSV file to one PDF with the
// service's rendering library and one browser, and manages the image
// replacement store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/image_store.hpp"
#include "config/pdf_defaults.hpp"
#include "pdf/generator.hpp"
#include "pdf/pool.hpp"
#include "pdf/records.hpp"
#include "pdf/template.hpp"

namespace {

using namespace qp;

// Bounds the whole generation: the context built from it is passed to every generator call.
constexpr auto kDeadline = std::chrono::seconds(30);

// Installed through SetUsage; the option list comes from the flag set itself, so it follows
// DefineOptions without a second list to keep.
void Usage(const FlagSet& flags, std::ostream& out) {
  out << "PDF Generator CLI v" << Version << "\n\n"
      << "Usage:\n"
      << "  quireprint -html input.html [options]\n"
      << "  quireprint -json input.json [options]\n"
      << "  quireprint -csv input.csv [options]\n\n"
      << "Primary Options:\n"
      << flags.OptionList() << "\n"
      << "Examples:\n"
      << "  quireprint -html test.html -out result.pdf -title \"My Report\"\n"
      << "  quireprint -json data.json -format A4-Landscape -outhtml debug.html\n"
      << "  quireprint -csv data.csv -delimiter \";\" -locale de-DE\n";
}

// Each default here is what main reads when the flag is absent; given() in main tells an explicit
// value from such a default.
void DefineOptions(FlagSet& f) {
  f.DefineText("html", "", "Path to HTML file");
  f.DefineText("css", "", "Path to a CSS file, embedded after the built-in styles");
  f.DefineSwitch("version", false, "Print the version and exit");
  f.DefineSwitch("landscape", false, "Landscape orientation");
  f.DefineText("json", "", "Path to JSON file (for structured table data)");
  f.DefineText("csv", "", "Path to CSV file");
  f.DefineText("delimiter", ",", "CSV delimiter (default: ,)");
  f.DefineText("out", "output.pdf", "Path to output PDF file");
  f.DefineText("templates", "templates", "Path to templates directory");
  f.DefineText("assets", "assets", "Path to assets directory");
  f.DefineText("format", "A4",
               "Page format: A3, A4, A5, A6, Letter, Legal, Tabloid, A4-Landscape or a free size like \"100mm x 150mm\"");
  // Acts only together with add-image-file; either one alone is ignored and the run goes on to
  // generation.
  f.DefineText("add-image-url", "", "URL to replace with an image file");
  f.DefineText("add-image-file", "", "Path to the image file to use for replacement");
  f.DefineText("del-image-url", "", "URL to remove from replacements");
  f.DefineSwitch("table", false, "Treat input HTML as a table fragment");
  f.DefineText("title", "", "Document title (for header)");
  f.DefineSwitch("plain", false, "No header and footer (HTML and CSV input; JSON requests configure their own)");
  f.DefineText("subtitle", "", "Document subtitle (for header)");
  f.DefineText("author", "", "Document author (for header)");
  f.DefineText("locale", "en-US", "Locale for formatting (e.g. en-US, de-DE)");
  f.DefineText("timezone", "", "Timezone for dates (e.g. Europe/Berlin)");
  f.DefineText("date-format", "date", "Date format for header/footer (date, datetime, timestamp)");
  f.DefineSwitch("v", false, "Enable verbose (debug) logging");
  f.DefineText("outhtml", "", "Save the generated intermediate HTML to this file (useful for debugging)");
}

// Returns the file's whole text; on a read failure the error goes to log::Fatal with the caller's
// message.
std::string ReadOrDie(const std::string& path, std::string_view fatal_message) {
  auto text = ReadFile(path);
  if (!text) log::Fatal().Err(text.error()).Msg(fatal_message);
  return std::move(*text);
}

// Writes the PDF only after a successful generation: a regular file is
// replaced atomically; special files such as /dev/stdout are written as they are.
Result<void> WriteOutput(const std::string& path, const std::string& pdf) {
  struct stat st{};
  // A path that exists and is not a regular file, such as a character device, is written in place;
  // a missing path or a regular file takes the atomic route below.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // No O_CREAT or O_TRUNC: the stat above showed that the target exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return FileError("open", path, errno);
    size_t off = 0;
    // write may accept fewer bytes than asked, so off advances until the whole PDF is out; a call
    // interrupted by a signal is retried.
    while (off < pdf.size()) {
      ssize_t n = ::write(fd, pdf.data() + off, pdf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error is built before close, which may change errno.
        Error e = FileError("write", path, errno);
        ::close(fd);
        return e;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    return {};
  }
  return WriteFileAtomic(path, pdf, 0644);
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("quireprint");
  DefineOptions(flags);
  flags.SetUsage([&flags](std::ostream& out) { Usage(flags, out); });
  auto parsed = flags.Parse(argc, argv);
  // A failed parse ends main with the exit status that the parse result carries.
  if (!parsed.ok()) return parsed.exit_status();
  // Checked before the log level is set, so -version prints only the bare version.
  if (flags.Switch("version")) {
    std::cout << Version << "\n";
    return 0;
  }
  log::SetLevel(flags.Switch("v") ? log::Level::Debug : log::Level::Info);
  log::Info().Str("version", Version).Msg("PDF Generator CLI");

  const std::string& add_url = flags.Text("add-image-url");
  const std::string& add_file = flags.Text("add-image-file");
  const std::string& del_url = flags.Text("del-image-url");
  // Store mode: with both add flags the replacement is added and main returns, even if
  // del-image-url was also given; with del-image-url alone the entry is removed.
  if ((!add_url.empty() && !add_file.empty()) || !del_url.empty()) {
    // Here a store that fails to load is fatal, while during generation it only disables
    // replacements.
    auto store = config::NewImageStore("image_replacements.json");
    if (!store) log::Fatal().Err(store.error()).Msg("Failed to load image replacements");
    if (!add_url.empty() && !add_file.empty()) {
      if (auto r = (*store)->AddImage(add_url, add_file); !r) {
        log::Fatal().Err(r.error()).Msg("Failed to add image replacement");
      }
      log::Info().Str("url", add_url).Msg("Image replacement added successfully");
      return 0;
    }
    if (auto r = (*store)->RemoveImage(del_url); !r) log::Fatal().Err(r.error()).Msg("Failed to remove image replacement");
    log::Info().Str("url", del_url).Msg("Image replacement removed successfully");
    return 0;
  }

  const std::string& html_path = flags.Text("html");
  const std::string& json_path = flags.Text("json");
  const std::string& csv_path = flags.Text("csv");
  if (html_path.empty() && json_path.empty() && csv_path.empty()) {
    flags.PrintUsage();
    return 1;
  }

  // Configuration is loaded only for generation, so version, usage and store edits work without
  // it.
  auto cfg = config::LoadConfig();
  if (!cfg) log::Fatal().Err(cfg.error()).Msg("Failed to parse config");

  Runtime rt;
  // One browser, at the path taken from the configuration, serves the single document.
  auto pool = rt.Run(pdf::NewBrowserPool(rt, 1, cfg->ChromiumPath));
  if (!pool) log::Fatal().Err(pool.error()).Msg("Failed to init browser pool");
  // Its destructor closes the pool on every return from main after this point, the final return 0
  // included.
  struct ClosePool {
    Runtime& rt;
    std::shared_ptr<pdf::BrowserPool> pool;
    ~ClosePool() { rt.Run(pool->Close()); }
  } close_pool{rt, *pool};

  // Stays null when pdf_defaults.json cannot be loaded, and the generator gets the null pointer;
  // the failure is logged only at debug level.
  std::shared_ptr<const config::PDFDefaults> defaults;
  if (auto d = config::LoadPDFDefaults("pdf_defaults.json")) {
    defaults = *d;
  } else {
    log::Debug().Msg("No pdf_defaults.json, using built-in defaults");
  }
  // Null when the store fails to load; generation still runs, without replacements.
  std::shared_ptr<config::ImageStore> images;
  if (auto s = config::NewImageStore("image_replacements.json")) {
    images = *s;
  } else {
    log::Warn().Err(s.error()).Msg("Failed to load image replacements, feature disabled");
  }
  auto templates = pdf::NewTemplateBuilder(flags.Text("templates"), flags.Text("assets"));
  if (!templates) log::Fatal().Err(templates.error()).Msg("Failed to init template builder");
  auto generator = pdf::NewGenerator(*pool, *templates, defaults, images);

  // The source value "CLI" travels with the deadline into the generator.
  Context ctx = Context().WithTimeout(kDeadline).WithValue(SourceContextKey, std::string("CLI"));
  log::Info().Msg("Generating PDF...");
  auto start = Clock::now();

  pdf::HeaderConfig header;
  pdf::FooterConfig footer;
  // With -plain, header and footer stay default-constructed, and the title, subtitle, author and
  // date flags are ignored.
  if (!flags.Switch("plain")) {
    header.Title = flags.Text("title");
    header.Subtitle = flags.Text("subtitle");
    header.Author = flags.Text("author");
    header.ShowDate = true;
    header.DateFormat = flags.Text("date-format");
    header.Timezone = flags.Text("timezone");
    footer.ShowPageNumbers = true;
    footer.ShowDate = true;
    footer.DateFormat = flags.Text("date-format");
    footer.Timezone = flags.Text("timezone");
  }
  // True only for flags written on the command line: a JSON file asking for A5 stays A5 unless
  // -format is given, since the A4 default counts as not given.
  auto given = [&](std::string_view name) { return parsed.given.count(name) > 0; };
  std::string css;
  if (!flags.Text("css").empty()) css = ReadOrDie(flags.Text("css"), "Failed to read CSS file");

  // Result needs an initial value; each of the four branches below assigns the real one.
  Result<std::string> pdf = Error("no input");
  // When several input flags are set, CSV wins over JSON, and JSON over HTML.
  if (!csv_path.empty()) {
    pdf::CSVDataRequest req;
    req.CSV = ReadOrDie(csv_path, "Failed to read CSV file");
    req.Delimiter = flags.Text("delimiter");
    req.Locale = flags.Text("locale");
    req.Header = header;
    req.Footer = footer;
    // CSV and table-fragment input always print striped and bordered; no flag changes that.
    req.TableStyle.Striped = true;
    req.TableStyle.Bordered = true;
    req.CSS = css;
    req.PageFormat = flags.Text("format");
    req.Landscape = flags.Switch("landscape");
    req.OutputHTML = flags.Text("outhtml");
    pdf = rt.Run(generator->GenerateCSVDataPDF(ctx, std::move(req)));
  } else if (!json_path.empty()) {
    std::string text = ReadOrDie(json_path, "Failed to read JSON file");
    // The file is parsed here only to choose the request type, then decoded again in full.
    auto probe = ParseWholeValue(text);
    if (!probe || !probe->is_object()) {
      // A value that is not an object, such as an array, gets its own error; a parse failure
      // passes the parser's error on.
      log::Fatal().Err(probe ? Error("not a JSON object") : probe.error()).Msg("Failed to probe JSON file");
    }
    // A top-level "columns" key selects a table data request; any other object is decoded as a
    // generate request.
    if (probe->as_object().contains("columns")) {
      auto req = pdf::DecodeRequestFile<pdf::TableDataRequest>(text);
      if (!req) log::Fatal().Err(req.error()).Msg("Failed to parse JSON table data");
      // OutputHTML always comes from -outhtml, so a value in the file is replaced, by an empty one
      // when the flag is absent.
      req->OutputHTML = flags.Text("outhtml");
      // A CSS file given on the command line replaces the request's CSS; without one the request
      // keeps its own.
      if (!css.empty()) req->CSS = css;
      if (given("format")) req->PageFormat = flags.Text("format");
      if (given("landscape")) req->Landscape = flags.Switch("landscape");
      pdf = rt.Run(generator->GenerateTableDataPDF(ctx, std::move(*req)));
    } else {
      auto req = pdf::DecodeRequestFile<pdf::GenerateRequest>(text);
      if (!req) log::Fatal().Err(req.error()).Msg("Failed to parse JSON generate request");
      req->OutputHTML = flags.Text("outhtml");
      if (!css.empty()) req->CSS = css;
      if (given("format")) req->Options.Format = flags.Text("format");
      if (given("landscape")) req->Options.Landscape = flags.Switch("landscape");
      pdf = rt.Run(generator->Generate(ctx, std::move(*req)));
    }
  } else if (flags.Switch("table")) {
    pdf::TableHTMLRequest req;
    req.TableHTML = ReadOrDie(html_path, "Failed to read HTML file");
    req.CSS = css;
    req.Locale = flags.Text("locale");
    req.Header = header;
    req.Footer = footer;
    req.TableOptions.Striped = true;
    req.TableOptions.Bordered = true;
    req.PageFormat = flags.Text("format");
    req.Landscape = flags.Switch("landscape");
    req.OutputHTML = flags.Text("outhtml");
    pdf = rt.Run(generator->GenerateTablePDF(ctx, std::move(req)));
  } else {
    pdf::GenerateRequest req;
    req.HTML = ReadOrDie(html_path, "Failed to read HTML file");
    req.CSS = css;
    req.Locale = flags.Text("locale");
    req.Header = header;
    req.Footer = footer;
    req.Options.Format = flags.Text("format");
    req.Options.Landscape = flags.Switch("landscape");
    // Only this plain HTML path sets PrintBackground; a JSON generate request keeps what its file
    // says.
    req.Options.PrintBackground = true;
    req.OutputHTML = flags.Text("outhtml");
    pdf = rt.Run(generator->Generate(ctx, std::move(req)));
  }
  // Taken before writing, so the logged duration covers generation only.
  auto took = Clock::now() - start;
  if (!pdf) log::Fatal().Err(pdf.error()).Msg("Generation failed");
  if (auto w = WriteOutput(flags.Text("out"), *pdf); !w) log::Fatal().Err(w.error()).Msg("Failed to write output file");
  log::Info().Str("file", flags.Text("out")).Dur("duration", took).Msg("PDF generated successfully");
  return 0;
}
