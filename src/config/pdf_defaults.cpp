/*
 * Decodes the JSON text of a page-defaults file into PDFDefaults. Field tables map each JSON key
 * to a member, and the local DecodeJson overloads decode the nested page sizes, margins and the
 * map of named formats. LoadPDFDefaults resolves the name, reads the file and decodes it, wrapping
 * read and decode errors in separate messages.
 */
#include "config/pdf_defaults.hpp"

#include <boost/json/value.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/json_decode.hpp"
#include "config/resolver.hpp"

namespace qp::config {

namespace bj = boost::json;

using ::qp::DecodeJson;

// Declared before the map overload, which decodes every map value as a PageDim, and before the
// field tables that refer to these types; the definitions follow the tables.
static bool DecodeJson(JsonDecoder& d, const bj::value& v, PageDim& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, Margins& out);
static bool DecodeJson(JsonDecoder& d, const bj::value& v, std::map<std::string, PageDim>& out) {
  return DecodeJsonMap(d, v, out);
}

static const std::array<JsonField<PageDim>, 2> kPageDimFields = {
    QP_JSON_FIELD(PageDim, "width", Width),
    QP_JSON_FIELD(PageDim, "height", Height),
};

static const std::array<JsonField<Margins>, 4> kMarginsFields = {
    QP_JSON_FIELD(Margins, "top", Top),
    QP_JSON_FIELD(Margins, "bottom", Bottom),
    QP_JSON_FIELD(Margins, "left", Left),
    QP_JSON_FIELD(Margins, "right", Right),
};

static const std::array<JsonField<PDFDefaults>, 6> kDefaultsFields = {
    QP_JSON_FIELD(PDFDefaults, "default_format", DefaultFormat),
    QP_JSON_FIELD(PDFDefaults, "formats", Formats),
    QP_JSON_FIELD(PDFDefaults, "margins", Margins),
    QP_JSON_FIELD(PDFDefaults, "print_background", PrintBackground),
    QP_JSON_FIELD(PDFDefaults, "scale", Scale),
    QP_JSON_FIELD(PDFDefaults, "landscape", Landscape),
};

static bool DecodeJson(JsonDecoder& d, const bj::value& v, PageDim& out) {
  return DecodeJsonObject(d, v, out, kPageDimFields);
}
static bool DecodeJson(JsonDecoder& d, const bj::value& v, Margins& out) {
  return DecodeJsonObject(d, v, out, kMarginsFields);
}

Result<PDFDefaults> DecodePDFDefaults(std::string_view text) {
  // Unknown keys are never read, so only a number that a field takes has to
  // fit a double.
  auto v = ParseJson(text, JsonReadOptions{.whole = true, .allow_overflow = true});
  if (!v) return v.error();
  PDFDefaults out;
  JsonDecoder d;
  // On failure the decoder holds the error, and no partly filled PDFDefaults is returned.
  if (!DecodeJsonObject(d, *v, out, kDefaultsFields)) return d.error();
  return out;
}

Result<std::shared_ptr<const PDFDefaults>> LoadPDFDefaults(const std::string& name) {
  auto data = ReadFile(ResolveConfigPath(name));
  if (!data) return Wrap("failed to read defaults file", data.error());
  auto defaults = DecodePDFDefaults(*data);
  if (!defaults) return Wrap("failed to parse defaults", defaults.error());
  // Wrapped as const, because the defaults are only read after start-up.
  return std::make_shared<const PDFDefaults>(std::move(*defaults));
}

}  // namespace qp::config
