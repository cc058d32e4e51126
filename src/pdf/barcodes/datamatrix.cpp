// Data Matrix ECC 200 through libdmtx: ASCII encodation only, square symbols
// only, one pixel per module and no margin. The module grid is read from the
// library's symbol mapping rather than from its picture, whose rows run
// bottom-up. libdmtx keeps all encoder state in the DmtxEncode object, so
// concurrent encodes are safe.

#include <dmtx.h>

#include "pdf/barcodes/encoders.hpp"

namespace qp::pdf::barcodes::internal {
namespace {

// The largest square symbol (144x144) holds 1558 data codewords; in ASCII
// encodation a codeword carries at most two digits. Longer content is refused
// without asking the library.
constexpr std::size_t kMaxDataMatrixChars = 2 * 1558;

Error TooMuch() { return Error("to much data to encode"); }

}  // namespace

Result<Modules> EncodeDataMatrix(std::string_view content) {
  if (content.size() > kMaxDataMatrixChars) return TooMuch();
  // libdmtx cannot make a symbol without data.
  if (content.empty()) return Error("content is empty");

  DmtxEncode* enc = dmtxEncodeCreate();
  if (enc == nullptr) return Error("out of memory");
  struct Destroy {
    DmtxEncode** enc;
    ~Destroy() { dmtxEncodeDestroy(enc); }
  } destroy{&enc};

  dmtxEncodeSetProp(enc, DmtxPropScheme, DmtxSchemeAscii);
  dmtxEncodeSetProp(enc, DmtxPropSizeRequest, DmtxSymbolSquareAuto);
  dmtxEncodeSetProp(enc, DmtxPropModuleSize, 1);
  dmtxEncodeSetProp(enc, DmtxPropMarginSize, 0);

  // The library takes a non-const pointer but does not write through it.
  std::string data(content);
  if (dmtxEncodeDataMatrix(enc, static_cast<int>(data.size()),
                           reinterpret_cast<unsigned char*>(data.data())) != DmtxPass) {
    return TooMuch();
  }

  const int size_idx = enc->region.sizeIdx;
  const int rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, size_idx);
  const int cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, size_idx);
  Modules m;
  m.width = cols;
  m.height = rows;
  m.dark.resize(static_cast<std::size_t>(rows) * cols);
  for (int row = 0; row < rows; ++row) {
    // libdmtx counts symbol rows from the bottom (the solid finder edge).
    const int y = rows - 1 - row;
    for (int col = 0; col < cols; ++col) {
      const int status = dmtxSymbolModuleStatus(enc->message, size_idx, row, col);
      m.dark[static_cast<std::size_t>(y) * cols + col] = (status & DmtxModuleOnRGB) ? 1 : 0;
    }
  }
  return m;
}

}  // namespace qp::pdf::barcodes::internal
