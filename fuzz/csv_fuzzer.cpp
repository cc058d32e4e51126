// The CSV reader: records read back the same when written with every field
// quoted, all records have the first record's length, and Read and ReadAll
// agree.
#include <string>
#include <vector>

#include "base/csv.hpp"
#include "fuzz_support.hpp"

namespace {

// Every field quoted, so separators, quotes and line feeds are data.
std::string WriteQuoted(const std::vector<qp::CsvRecord>& records, std::string_view separator) {
  std::string out;
  for (const qp::CsvRecord& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out.append(separator);
      out.push_back('"');
      for (char c : record[i]) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::Input in(data, size);
  const char delimiter = static_cast<char>(in.Byte());
  const std::string_view text = in.Rest();
  const char32_t separator = qp::CsvSeparatorFor(std::string_view(&delimiter, 1));

  qp::CsvReader all_reader(text, separator);
  qp::Result<std::vector<qp::CsvRecord>> all = all_reader.ReadAll();

  // Record by record up to the first error or the end gives the same.
  qp::CsvReader one_reader(text, separator);
  std::vector<qp::CsvRecord> one_by_one;
  for (;;) {
    qp::Result<qp::CsvRecord> r = one_reader.Read();
    if (!r) {
      QP_FUZZ_CHECK(all.has_value() == qp::Is(r.error(), qp::ErrCsvEOF()), text);
      if (!all) QP_FUZZ_CHECK(all.error().text() == r.error().text(), text);
      break;
    }
    QP_FUZZ_CHECK(!r->empty(), text);
    one_by_one.push_back(std::move(*r));
  }
  if (!all) return 0;
  QP_FUZZ_CHECK(*all == one_by_one, text);
  for (const qp::CsvRecord& record : *all) QP_FUZZ_CHECK(record.size() == all->front().size(), text);

  // CRLF inside a field reads as LF, so such a field cannot come back as it was.
  for (const qp::CsvRecord& record : *all) {
    for (const std::string& field : record) {
      if (field.find("\r\n") != std::string::npos) return 0;
    }
  }
  const std::string written = WriteQuoted(*all, Utf8(separator));
  qp::CsvReader again_reader(written, separator);
  qp::Result<std::vector<qp::CsvRecord>> again = again_reader.ReadAll();
  QP_FUZZ_CHECK(again.has_value(), written);
  QP_FUZZ_CHECK(*again == *all, written);
  return 0;
}
