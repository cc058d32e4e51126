// QR Code through libqrencode. The whole content goes into one segment of one
// mode (libqrencode's own string splitter would mix modes), and version 0 lets
// the library take the smallest version that holds it at the given level.
//
// libqrencode keeps its Reed-Solomon tables in process-wide storage but fills
// them under its own mutex, so concurrent encodes are safe.

#include <qrencode.h>

#include <memory>
#include <string>

#include "pdf/barcodes/encoders.hpp"

namespace qp::pdf::barcodes::internal {
namespace {

// The most characters any QR symbol holds (version 40-L, numeric); longer
// content is refused without asking the library.
constexpr std::size_t kMaxQRChars = 7089;

constexpr int kModeAuto = 0;
constexpr int kModeNumeric = 1;
constexpr int kModeAlphanumeric = 2;
constexpr int kModeByte = 3;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool AllAlphanumeric(std::string_view s) {
  constexpr std::string_view kSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  for (char c : s) {
    if (kSet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Error NoEncoding(std::string_view content) {
  return Error("No encoding found to encode \"" + std::string(content) + "\"");
}

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

}  // namespace

Result<Modules> EncodeQR(std::string_view content, int level, int mode) {
  if (level < QR_ECLEVEL_L || level > QR_ECLEVEL_H) {
    return Error("invalid QR error correction level " + std::to_string(level));
  }
  if (mode == kModeAuto) {
    mode = AllDigits(content) ? kModeNumeric : AllAlphanumeric(content) ? kModeAlphanumeric : kModeByte;
  }
  QRencodeMode qr_mode;
  switch (mode) {
    case kModeNumeric: qr_mode = QR_MODE_NUM; break;
    case kModeAlphanumeric: qr_mode = QR_MODE_AN; break;
    case kModeByte: qr_mode = QR_MODE_8; break;
    default: return Error("invalid QR mode " + std::to_string(mode));
  }
  if (content.size() > kMaxQRChars) return NoEncoding(content);

  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, static_cast<QRecLevel>(level)));
  if (!input) return Error("out of memory");
  // An empty segment is refused by the library; a symbol without data is
  // still a valid symbol.
  if (!content.empty() &&
      QRinput_append(input.get(), qr_mode, static_cast<int>(content.size()),
                     reinterpret_cast<const unsigned char*>(content.data())) != 0) {
    return NoEncoding(content);
  }
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) return NoEncoding(content);

  Modules m;
  m.width = m.height = code->width;
  m.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

}  // namespace qp::pdf::barcodes::internal
