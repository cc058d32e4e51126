// CSV input for table documents: CSV text to a structured table request.
//
// The first record is the header. Without explicit columns every header
// field becomes a left-aligned column keyed and (unless HeaderMap renames
// it) labelled by its name; with explicit columns each key must be a header
// name, compared exactly. Every later record becomes one row whose values
// are all JSON strings, taken from the field of the column's key; of
// duplicate header names the later field wins. The page, locale, band and
// style settings are copied over unchanged; there are no footer rows.
//
// Errors (none is an invalid-request error):
//   "failed to read CSV header: <reader error>"   (no record at all: "EOF")
//   "column key '<key>' not found in CSV headers" (wraps nothing)
//   "failed to read CSV row: <reader error>"
#pragma once

#include "base/error.hpp"
#include "pdf/records.hpp"

namespace qp::pdf {

Result<TableDataRequest> transformCSVToTableRequest(const CSVDataRequest& req);

}  // namespace qp::pdf
