// Code 39, EAN and Interleaved 2 of 5 through zint. zint is laxer than we
// are in places (it upper-cases Code 39, pads odd ITF with a zero and turns
// 8-digit EAN input into a padded EAN-13), so content is checked here first
// and EAN gets only the digits before the check digit. The module grid is read
// from the symbol's encoded_data rather than from zint's raster output, so the
// scaling stays ours. zint keeps all state in the zint_symbol, so concurrent
// encodes are safe.

#include <zint.h>

#include <memory>
#include <string>

#include "pdf/barcodes/encoders.hpp"

namespace qp::pdf::barcodes::internal {
namespace {

struct SymbolDelete {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ModuleIsSet(const zint_symbol& s, int row, int col) {
  return (s.encoded_data[row][col >> 3] >> (col & 7)) & 1;
}

Result<Modules> Encode(int symbology, std::string_view data, int option_2) {
  std::unique_ptr<zint_symbol, SymbolDelete> sym(ZBarcode_Create());
  if (!sym) return Error("out of memory");
  sym->symbology = symbology;
  sym->input_mode = DATA_MODE;
  sym->option_2 = option_2;
  const int rc = ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
  if (rc >= ZINT_ERROR) return Error(sym->errtxt);

  // A linear symbol is one row of modules; EAN guard bars that descend below
  // the others are a matter of row heights, not of the modules.
  Modules m;
  m.width = sym->width;
  m.height = 1;
  m.dark.resize(static_cast<std::size_t>(m.width));
  for (int x = 0; x < m.width; ++x) m.dark[x] = ModuleIsSet(*sym, 0, x) ? 1 : 0;
  return m;
}

}  // namespace

Result<Modules> EncodeCode39(std::string_view content, bool checksum, bool full_ascii) {
  if (full_ascii) {
    for (char c : content) {
      if (static_cast<unsigned char>(c) >= 128) return Error("only ASCII characters can be encoded in full ascii mode");
    }
    return Encode(BARCODE_EXCODE39, content, checksum ? 1 : 0);
  }
  constexpr std::string_view kCharset = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
  for (char c : content) {
    if (kCharset.find(c) == std::string_view::npos) return Error("invalid data! try full ascii mode");
  }
  return Encode(BARCODE_CODE39, content, checksum ? 1 : 0);
}

Result<Modules> EncodeEAN(std::string_view digits) {
  return Encode(BARCODE_EANX, digits, 0);
}

Result<Modules> EncodeITF(std::string_view content) {
  if (content.empty()) return Error("content is empty");
  if (content.size() % 2 == 1) return Error("can only encode even number of digits in interleaved mode");
  for (char c : content) {
    if (!IsDigit(c)) return Error("can not encode \"" + std::string(content) + "\"");
  }
  return Encode(BARCODE_C25INTER, content, 0);
}

}  // namespace qp::pdf::barcodes::internal
