// CSV reader after RFC 4180, with the settings of the CSV table input:
//
// - One separator character. Any code point may be used except the double
//   quote, CR, LF, NUL and invalid ones; it is matched in the text as its UTF-8
//   form, so U+00C2 separates on the bytes C3 82. A refused separator makes
//   every read fail with "csv: invalid field or comment delimiter".
// - Fields may be quoted; inside quotes the separator and line breaks are
//   data and "" is one quote. Quoting is strict: a quote inside an unquoted
//   field, or anything but a separator or the line end after a closing quote,
//   is an error.
// - CRLF reads as LF everywhere, quoted fields included; a lone CR is data,
//   except one CR at the very end of the text, which is dropped. Empty lines
//   are skipped; a line of blanks is a record of one field. Nothing is
//   trimmed, there are no comments, and a byte-order mark stays part of the
//   first field.
// - The first record fixes the number of fields for all later ones.
//
// Error texts carry 1-based line and byte-column numbers:
//   "record on line L: wrong number of fields"       L = first line of the record
//   "parse error on line L, column C: <what>"
//   "record on line S; parse error on line L, column C: <what>"
//                                when the record began on an earlier line S
// Lines are the physical lines of the text (separated by LF), empty and
// skipped ones included. The column is the byte position within line L:
//   bare quote:        the column of that quote;
//   stray character after a closing quote: the column of the closing quote;
//   quoted field still open at the end of the text: L is the last line that
//     holds data of the field and C is one past that line's last byte, its
//     line feed included (so "a,\"b" reports column 5, "\"b\n" column 4).
// The inner errors are the sentinels below, so Is(err, ErrCsvBareQuote())
// holds for the whole error.
//
// The reader does not copy the text: it must outlive the reader. Reading is
// one linear pass; ReadAll holds only the records it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qp {

// "EOF": the text holds no further record.
const Error& ErrCsvEOF();
// "wrong number of fields"
const Error& ErrCsvFieldCount();
// "bare \" in non-quoted-field"
const Error& ErrCsvBareQuote();
// "extraneous or missing \" in quoted-field"
const Error& ErrCsvQuote();
// "csv: invalid field or comment delimiter"
const Error& ErrCsvInvalidDelimiter();

// The separator selected by a delimiter setting: the character whose code is
// the first byte of `delimiter` (a non-ASCII byte 0xXX selects U+00XX), or ','
// when `delimiter` is empty.
char32_t CsvSeparatorFor(std::string_view delimiter);

using CsvRecord = std::vector<std::string>;

class CsvReader {
 public:
  explicit CsvReader(std::string_view text, char32_t separator = U',');

  // The next record. ErrCsvEOF() when no record is left. After a parse or
  // field-count error, the next call goes on with the line after the failed
  // record.
  Result<CsvRecord> Read();

  // Every remaining record; reaching the end is not an error. The first
  // error stops reading and is returned alone.
  Result<std::vector<CsvRecord>> ReadAll();

 private:
  struct Line {
    std::string_view body;  // without the line end
    bool newline = false;   // a line feed (or CRLF) ended the line
    bool empty() const { return body.empty() && !newline; }
  };
  enum class Status { kRecord, kEnd, kError };

  bool NextLine(Line& line);
  Status ReadRecord(CsvRecord& record, Error& error);
  size_t FindSeparator(std::string_view s) const;
  bool StartsWithSeparator(std::string_view s) const;

  std::string_view text_;
  size_t offset_ = 0;
  int64_t line_number_ = 0;  // number of the line read last
  size_t fields_per_record_ = 0;
  bool valid_separator_ = false;
  char separator_bytes_[4] = {};
  size_t separator_len_ = 0;
};

}  // namespace qp
