/*
 * Converts a CSV data request into a table request: the first record names the columns, each later
 * record becomes a row keyed by column key, and the remaining settings are copied across. A
 * header-name index resolves each output column to a field position once, so rows are filled by
 * position without further lookups. The reader is read until its end-of-file error, and any other
 * reader error aborts the whole conversion.
 */
#include "pdf/csv_table.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/csv.hpp"

namespace qp::pdf {

namespace bj = boost::json;

Result<TableDataRequest> transformCSVToTableRequest(const CSVDataRequest& req) {
  CsvReader reader(req.CSV, CsvSeparatorFor(req.Delimiter));
  auto header = reader.Read();
  if (!header) return Wrap("failed to read CSV header", header.error());

  // The index points into `header`, which lives until the end.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(header->size());
  // Duplicate names keep the last position: for the header a,b,a, "a" maps to 2.
  for (size_t i = 0; i < header->size(); ++i) index[(*header)[i]] = i;

  TableDataRequest out;
  std::vector<size_t> positions;
  if (!req.Columns.empty()) {
    positions.reserve(req.Columns.size());
    for (const ColumnDefinition& col : req.Columns) {
      auto it = index.find(col.Key);
      if (it == index.end()) {
        return Error("column key '" + col.Key + "' not found in CSV headers");
      }
      positions.push_back(it->second);
    }
    out.Columns = req.Columns;
  } else {
    out.Columns.reserve(header->size());
    positions.reserve(header->size());
    for (const std::string& name : *header) {
      ColumnDefinition col;
      col.Key = name;
      auto label = req.HeaderMap.find(name);
      col.Label = label != req.HeaderMap.end() ? label->second : name;
      col.Align = "left";
      out.Columns.push_back(std::move(col));
      // index.at finds every name, since each was inserted above. Duplicate header names give two
      // columns that read the same last field.
      positions.push_back(index.at(name));
    }
  }

  const size_t ncols = out.Columns.size();
  for (;;) {
    auto record = reader.Read();
    if (!record) {
      if (Is(record.error(), ErrCsvEOF())) break;
      return Wrap("failed to read CSV row", record.error());
    }
    TableRow row;
    row.reserve(ncols);
    for (size_t c = 0; c < ncols; ++c) {
      // The reader holds every record to the header's length, so the
      // position is always there; the check only keeps a reader fault from
      // reading past the record.
      std::string_view field = positions[c] < record->size()
                                   ? std::string_view((*record)[positions[c]])
                                   : std::string_view();
      // insert_or_assign by key means columns sharing a key leave a single value in the row, the
      // one from the later column.
      row.insert_or_assign(out.Columns[c].Key, bj::string(field));
    }
    out.Rows.push_back(std::move(row));
  }

  out.Locale = req.Locale;
  out.Timezone = req.Timezone;
  out.Header = req.Header;
  out.Footer = req.Footer;
  out.TableStyle = req.TableStyle;
  out.CSS = req.CSS;
  out.PageFormat = req.PageFormat;
  out.Landscape = req.Landscape;
  out.OutputHTML = req.OutputHTML;
  return out;
}

}  // namespace qp::pdf
