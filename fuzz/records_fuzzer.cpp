// Request bodies and request files of every document kind, as the service and
// the command-line generator decode them, and CSV requests on to the table
// they become.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "fuzz_support.hpp"
#include "pdf/csv_table.hpp"
#include "pdf/records.hpp"

namespace {

using namespace qp::pdf;

template <class T>
void CheckRecord(std::string_view json, const T& record) {
  if constexpr (requires { record.OutputHTML; }) {
    QP_FUZZ_CHECK(record.OutputHTML.empty(), json);
  }
}

// A file is one value with nothing after it, so every file that decodes is
// also a body that decodes.
template <class T>
void Decode(std::string_view json) {
  qp::Result<T> body = DecodeRequestBody<T>(json);
  qp::Result<T> file = DecodeRequestFile<T>(json);
  QP_FUZZ_CHECK(!file || body, json);
  if (body) CheckRecord(json, *body);
  if (file) CheckRecord(json, *file);

  if constexpr (std::is_same_v<T, CSVDataRequest>) {
    if (!body) return;
    qp::Result<TableDataRequest> table = transformCSVToTableRequest(*body);
    if (!table) return;
    QP_FUZZ_CHECK(table->FooterRows.empty(), json);
    QP_FUZZ_CHECK(body->Columns.empty() || table->Columns.size() == body->Columns.size(), json);
    for (const TableRow& row : table->Rows) {
      QP_FUZZ_CHECK(row.size() <= table->Columns.size(), json);
      for (const auto& member : row) QP_FUZZ_CHECK(member.value().is_string(), json);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const uint8_t kind = in.Byte();
  const std::string_view json = in.Rest();
  switch (kind % 4) {
    case 0: Decode<GenerateRequest>(json); break;
    case 1: Decode<TableHTMLRequest>(json); break;
    case 2: Decode<TableDataRequest>(json); break;
    case 3: Decode<CSVDataRequest>(json); break;
  }
  return 0;
}
