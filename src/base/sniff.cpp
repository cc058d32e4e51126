#include "base/sniff.hpp"

#include <array>
#include <cstdint>

namespace qp {
namespace {

using Bytes = std::string_view;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

uint8_t At(Bytes data, size_t i) { return static_cast<uint8_t>(data[i]); }

// `pattern` sits at `offset` (all of it inside `data`).
bool HasAt(Bytes data, size_t offset, Bytes pattern) {
  return data.size() >= offset + pattern.size() && data.substr(offset, pattern.size()) == pattern;
}

bool IsWhiteSpace(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

bool IsTagTerminator(uint8_t b) { return b == ' ' || b == '>'; }

// Control bytes that plain text does not contain; tab, line feed, form feed,
// carriage return and escape do occur in text.
bool IsBinary(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Tag openings that mark HTML. Letters match in either case.
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",    "<P",   "<!--"};

bool MatchesHtmlOpening(Bytes data, Bytes opening) {
  if (data.size() < opening.size() + 1) return false;
  for (size_t i = 0; i < opening.size(); ++i) {
    uint8_t b = At(data, i);
    const auto p = static_cast<uint8_t>(opening[i]);
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return IsTagTerminator(At(data, opening.size()));
}

// "RIFF", four bytes of size, then the form type.
bool IsRiff(Bytes data, Bytes form) { return HasAt(data, 0, "RIFF") && HasAt(data, 8, form); }

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand,
// either as the major brand or as one of the compatible brands.
bool IsMp4(Bytes data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = (uint32_t{At(data, 0)} << 24) | (uint32_t{At(data, 1)} << 16) |
                            (uint32_t{At(data, 2)} << 8) | uint32_t{At(data, 3)};
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (!HasAt(data, 4, "ftyp")) return false;
  if (HasAt(data, 8, "mp4")) return true;
  // Bytes 12..15 are the major brand's version, not a brand.
  for (size_t at = 16; at < box_size; at += 4) {
    if (HasAt(data, at, "mp4")) return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer that starts with `first`:
// one plus the number of leading zero bits, at most eight.
size_t VintLength(uint8_t first) {
  size_t length = 1;
  for (uint8_t mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML header whose DocType element (ID 42 82) says "webm". The value may
// be preceded by zero padding.
bool IsWebm(Bytes data) {
  if (!HasAt(data, 0, "\x1A\x45\xDF\xA3")) return false;
  constexpr size_t kDocTypeSearchEnd = 38;
  for (size_t at = 4; at + 1 < data.size() && at < kDocTypeSearchEnd; ++at) {
    if (At(data, at) != 0x42 || At(data, at + 1) != 0x82) continue;
    size_t value = at + 2;
    if (value >= data.size()) return false;
    value += VintLength(At(data, value));
    if (value >= data.size()) return false;
    while (value < data.size() && At(data, value) == 0x00) ++value;
    if (HasAt(data, value, "webm")) return true;
  }
  return false;
}

// MPEG audio layer III frame header at `at`. Returns the frame length in
// bytes, or 0 when there is no valid header.
size_t Mp3FrameLength(Bytes data, size_t at) {
  if (data.size() < at + 4) return 0;
  const uint8_t b1 = At(data, at + 1);
  const uint8_t b2 = At(data, at + 2);
  if (At(data, at) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  const unsigned version = (b1 >> 3) & 0x03;  // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
  const unsigned layer = (b1 >> 1) & 0x03;    // 1: layer III
  const unsigned bitrate_index = b2 >> 4;
  const unsigned rate_index = (b2 >> 2) & 0x03;
  const unsigned padding = (b2 >> 1) & 0x01;
  if (version == 1 || layer != 1 || bitrate_index == 15 || rate_index == 3) return 0;

  static constexpr unsigned kMpeg1Kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                              112, 128, 160, 192, 224, 256, 320};
  static constexpr unsigned kMpeg2Kbps[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                              64, 80, 96, 112, 128, 144, 160};
  static constexpr unsigned kSampleRate[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const bool mpeg1 = version == 3;
  const unsigned bits_per_second = 1000 * (mpeg1 ? kMpeg1Kbps : kMpeg2Kbps)[bitrate_index];
  // Layer III frames hold 1152 samples in MPEG 1 and 576 in MPEG 2 and 2.5.
  const unsigned bytes_per_bit_rate = mpeg1 ? 144 : 72;
  return bits_per_second * bytes_per_bit_rate / kSampleRate[version][rate_index] + padding;
}

// A layer III frame followed right away by a second frame header; one header
// alone is too easily matched by chance.
bool IsMp3WithoutId3(Bytes data) {
  const size_t length = Mp3FrameLength(data, 0);
  return length >= 4 && Mp3FrameLength(data, length) != 0;
}

std::string_view SniffImage(Bytes data) {
  if (HasAt(data, 0, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (HasAt(data, 0, std::string_view("\x00\x00\x02\x00", 4))) return "image/x-icon";
  if (HasAt(data, 0, "BM")) return "image/bmp";
  if (HasAt(data, 0, "GIF87a") || HasAt(data, 0, "GIF89a")) return "image/gif";
  if (IsRiff(data, "WEBPVP")) return "image/webp";
  if (HasAt(data, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (HasAt(data, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::string_view SniffAudioVideo(Bytes data) {
  if (HasAt(data, 0, "FORM") && HasAt(data, 8, "AIFF")) return "audio/aiff";
  if (HasAt(data, 0, "ID3")) return "audio/mpeg";
  if (HasAt(data, 0, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (HasAt(data, 0, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (IsRiff(data, "AVI ")) return "video/avi";
  if (IsRiff(data, "WAVE")) return "audio/wave";
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  if (IsMp3WithoutId3(data)) return "audio/mpeg";
  return {};
}

std::string_view SniffFont(Bytes data) {
  // Embedded OpenType: the magic number "LP" follows 34 bytes of header.
  if (HasAt(data, 34, "LP")) return "application/vnd.ms-fontobject";
  if (HasAt(data, 0, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (HasAt(data, 0, "OTTO")) return "font/otf";
  if (HasAt(data, 0, "ttcf")) return "font/collection";
  if (HasAt(data, 0, "wOFF")) return "font/woff";
  if (HasAt(data, 0, "wOF2")) return "font/woff2";
  return {};
}

std::string_view SniffArchive(Bytes data) {
  if (HasAt(data, 0, "\x1F\x8B\x08")) return "application/x-gzip";
  if (HasAt(data, 0, "PK\x03\x04")) return "application/zip";
  // The real RAR marks of versions 1.5 to 4 and of version 5.
  if (HasAt(data, 0, std::string_view("Rar!\x1A\x07\x00", 7))) return "application/x-rar-compressed";
  if (HasAt(data, 0, std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  return {};
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  size_t first = 0;
  while (first < data.size() && IsWhiteSpace(At(data, first))) ++first;
  const Bytes markup = data.substr(first);
  for (Bytes opening : kHtmlOpenings) {
    if (MatchesHtmlOpening(markup, opening)) return kHtml;
  }
  if (HasAt(markup, 0, "<?xml")) return kXml;
  if (HasAt(data, 0, "%PDF-")) return "application/pdf";
  if (HasAt(data, 0, "%!PS-Adobe-")) return "application/postscript";

  // Byte-order marks count only with at least four bytes of data.
  if (data.size() >= 4) {
    if (HasAt(data, 0, "\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (HasAt(data, 0, "\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (HasAt(data, 0, "\xEF\xBB\xBF")) return kPlainUtf8;
  }

  for (auto sniff : {SniffImage, SniffAudioVideo, SniffFont, SniffArchive}) {
    if (std::string_view type = sniff(data); !type.empty()) return type;
  }

  for (char c : data) {
    if (IsBinary(static_cast<uint8_t>(c))) return kOctetStream;
  }
  return kPlainUtf8;
}

}  // namespace qp
