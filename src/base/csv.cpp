/*
 * Reads CSV records from text held in memory. NextLine hands out one line at a time without its
 * line end. ReadRecord splits each line at the separator; for a field opening with a quote, it
 * collects text across lines up to the closing quote and turns doubled quotes into one. The first
 * record fixes the field count that later records must have. Read and ReadAll turn ReadRecord's
 * status into results: the end of the text is ErrCsvEOF for Read and success with the records so
 * far for ReadAll.
 */
#include "base/csv.hpp"

#include <cstring>
#include <utility>

namespace qp {

const Error& ErrCsvEOF() {
  static const Error err = Error::Sentinel("EOF");
  return err;
}

const Error& ErrCsvFieldCount() {
  static const Error err = Error::Sentinel("wrong number of fields");
  return err;
}

const Error& ErrCsvBareQuote() {
  static const Error err = Error::Sentinel("bare \" in non-quoted-field");
  return err;
}

const Error& ErrCsvQuote() {
  static const Error err = Error::Sentinel("extraneous or missing \" in quoted-field");
  return err;
}

const Error& ErrCsvInvalidDelimiter() {
  static const Error err = Error::Sentinel("csv: invalid field or comment delimiter");
  return err;
}

// Only the first byte counts, read as a code point of the same value: ";" gives ';', and an empty
// delimiter gives ','.
char32_t CsvSeparatorFor(std::string_view delimiter) {
  if (delimiter.empty()) return U',';
  return static_cast<unsigned char>(delimiter[0]);
}

namespace {

// UTF-8 form of `c`; 0 when `c` is not a scalar value.
size_t EncodeUtf8(char32_t c, char* out) {
  // Returns the number of bytes written: 1 below U+0080, 2 below U+0800, 3 below U+10000 and 4 up
  // to U+10FFFF; for example, U+00E9 gives 0xC3 0xA9.
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  if (c <= 0x10FFFF) {
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
  return 0;
}

Error ParseError(int64_t record_line, int64_t line, int64_t column, const Error& what) {
  std::string text;
  if (record_line != line) {
    text = "record on line " + std::to_string(record_line) + "; ";
  }
  text += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
          ": " + what.text();
  return Error::Wrapping(std::move(text), what);
}

}  // namespace

// A refused or unencodable separator leaves valid_separator_ false; the constructor reports
// nothing, and each ReadRecord then fails with ErrCsvInvalidDelimiter.
CsvReader::CsvReader(std::string_view text, char32_t separator) : text_(text) {
  // U+FFFD is refused because it is what undecodable bytes read as; a
  // separator equal to it could never be told apart from broken text.
  if (separator != 0 && separator != U'"' && separator != U'\r' && separator != U'\n' &&
      separator != 0xFFFD) {
    separator_len_ = EncodeUtf8(separator, separator_bytes_);
    valid_separator_ = separator_len_ != 0;
  }
}

// line_number_ counts every call, including one that finds no text left.
bool CsvReader::NextLine(Line& line) {
  ++line_number_;
  if (offset_ >= text_.size()) {
    line = Line{};
    return false;
  }
  const char* start = text_.data() + offset_;
  const size_t left = text_.size() - offset_;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', left));
  size_t len = lf != nullptr ? static_cast<size_t>(lf - start) : left;
  // The offset skips the LF too, so "a,b\r\nc" yields the body "a,b" with newline set, then "c"
  // without.
  offset_ += lf != nullptr ? len + 1 : len;
  // CRLF is one line end; a CR closing the last, unterminated line is
  // dropped as well, so "a\r" at the end reads like "a\r\n".
  if (len > 0 && start[len - 1] == '\r') --len;
  line.body = std::string_view(start, len);
  line.newline = lf != nullptr;
  return true;
}

// A one-byte separator is found with memchr; a multibyte one by substring search on its UTF-8
// bytes.
size_t CsvReader::FindSeparator(std::string_view s) const {
  if (separator_len_ == 1) {
    const void* p = std::memchr(s.data(), separator_bytes_[0], s.size());
    return p != nullptr ? static_cast<size_t>(static_cast<const char*>(p) - s.data())
                        : std::string_view::npos;
  }
  return s.find(std::string_view(separator_bytes_, separator_len_));
}

bool CsvReader::StartsWithSeparator(std::string_view s) const {
  return s.size() >= separator_len_ &&
         std::memcmp(s.data(), separator_bytes_, separator_len_) == 0;
}

CsvReader::Status CsvReader::ReadRecord(CsvRecord& record, Error& error) {
  if (!valid_separator_) {
    error = ErrCsvInvalidDelimiter();
    return Status::kError;
  }
  Line line;
  do {
    // Lines with nothing in them never produce records, though line_number_ still counts them.
    if (!NextLine(line)) return Status::kEnd;
  } while (line.body.empty());  // an empty line, or only a final CR

  record.clear();
  // Reserves room for the field count learned from the first record.
  record.reserve(fields_per_record_);
  const int64_t record_line = line_number_;
  int64_t field_line = line_number_;  // line of `column`; trails line_number_ only at the end
  int64_t column = 1;                 // column of the first byte of `rest`
  std::string_view rest = line.body;

  for (;;) {
    // An unquoted field runs to the next separator and may hold no quote: in the line a,b"c the
    // quote is reported at column 4.
    if (rest.empty() || rest.front() != '"') {
      const size_t sep = FindSeparator(rest);
      const std::string_view field = sep == std::string_view::npos ? rest : rest.substr(0, sep);
      if (const size_t quote = field.find('"'); quote != std::string_view::npos) {
        error = ParseError(record_line, line_number_, column + static_cast<int64_t>(quote),
                           ErrCsvBareQuote());
        return Status::kError;
      }
      record.emplace_back(field);
      // The last field ends the record; a line ending in a separator, such as "a,", gives a final
      // empty field.
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + separator_len_);
      column += static_cast<int64_t>(sep + separator_len_);
      continue;
    }

    // Skips the opening quote; the field is built in its own string because doubled quotes and
    // line ends change its text.
    rest.remove_prefix(1);
    column += 1;
    std::string field;
    bool record_done = false;
    for (;;) {
      if (const size_t quote = rest.find('"'); quote != std::string_view::npos) {
        field.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        column += static_cast<int64_t>(quote + 1);
        // After a closing quote, a second quote is a literal quote, a separator starts the next
        // field, the line end finishes the record, and any other byte is an error.
        if (!rest.empty() && rest.front() == '"') {
          field.push_back('"');
          rest.remove_prefix(1);
          column += 1;
        } else if (StartsWithSeparator(rest)) {
          rest.remove_prefix(separator_len_);
          column += static_cast<int64_t>(separator_len_);
          break;
        } else if (rest.empty()) {
          record_done = true;
          break;
        } else {
          // Report the closing quote, the last byte that was still valid.
          error = ParseError(record_line, line_number_, column - 1, ErrCsvQuote());
          return Status::kError;
        }
      } else if (!rest.empty() || line.newline) {
        // The field goes on past the line end, which is data here.
        field.append(rest);
        // With no closing quote on this line, the rest and a "\n" become part of the field; a CRLF
        // ending also gives "\n", since NextLine dropped the CR.
        if (line.newline) field.push_back('\n');
        column += static_cast<int64_t>(rest.size()) + (line.newline ? 1 : 0);
        // At the end of the text NextLine leaves an empty line, so the next pass finds no quote
        // and no newline and reports the unclosed field.
        NextLine(line);
        rest = line.body;
        // field_line and column move to the new line only when it is not empty, so at the end of
        // the text the error points just past the last byte read.
        if (!line.empty()) {
          ++field_line;
          column = 1;
        }
      } else {
        error = ParseError(record_line, field_line, column, ErrCsvQuote());
        return Status::kError;
      }
    }
    record.push_back(std::move(field));
    if (record_done) break;
  }

  // The first record fixes fields_per_record_; for example, after a three-field first record, a
  // two-field record is refused with "record on line N: wrong number of fields".
  if (fields_per_record_ == 0) {
    fields_per_record_ = record.size();
  } else if (record.size() != fields_per_record_) {
    error = Error::Wrapping(
        "record on line " + std::to_string(record_line) + ": " + ErrCsvFieldCount().text(),
        ErrCsvFieldCount());
    return Status::kError;
  }
  return Status::kRecord;
}

// Each call returns the next record; once the text is used up, later calls return ErrCsvEOF.
Result<CsvRecord> CsvReader::Read() {
  CsvRecord record;
  Error error = ErrCsvEOF();
  switch (ReadRecord(record, error)) {
    case Status::kRecord:
      return record;
    case Status::kEnd:
      return ErrCsvEOF();
    case Status::kError:
      break;
  }
  return error;
}

// Stops at the first bad record and returns only its error, dropping the records read before it;
// an empty text gives an empty list.
Result<std::vector<CsvRecord>> CsvReader::ReadAll() {
  std::vector<CsvRecord> records;
  Error error = ErrCsvEOF();
  for (;;) {
    CsvRecord record;
    switch (ReadRecord(record, error)) {
      case Status::kRecord:
        records.push_back(std::move(record));
        continue;
      case Status::kEnd:
        return records;
      case Status::kError:
        return error;
    }
  }
}

}  // namespace qp
