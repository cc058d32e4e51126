// Content-type sniffing after the WHATWG MIME Sniffing rules for a resource of
// unknown type, looking at no more than the first 512 bytes.
//
// The families are tried in this order, the first match wins: HTML (after
// leading white space, a case-insensitive tag such as "<html" or "<!--"
// followed by a blank or ">"), XML ("<?xml" after white space), PDF,
// PostScript, text with a UTF-16BE, UTF-16LE or UTF-8 byte-order mark, images
// (ICO and cursor, BMP, GIF, WebP, PNG, JPEG), audio and video (AIFF, MP3 with
// an ID3 tag, Ogg, MIDI, AVI, WAVE, MP4, WebM, MP3 frames without a tag),
// fonts (EOT, TrueType, OpenType, collections, WOFF, WOFF2) and archives
// (gzip, zip, RAR 4 and 5). Otherwise the data is "text/plain; charset=utf-8"
// when it holds no binary byte, else "application/octet-stream".
//
// Text types carry the charset they were recognised with, for example
// "text/html; charset=utf-8" or "text/plain; charset=utf-16le".
#pragma once

#include <cstddef>
#include <string_view>

namespace qp {

// Bytes beyond this many are never looked at.
inline constexpr size_t kSniffLength = 512;

// The content type of `data`. The returned text is a literal with static
// storage.
std::string_view SniffContentType(std::string_view data);

}  // namespace qp
