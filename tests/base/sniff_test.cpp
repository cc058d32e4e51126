#include <gtest/gtest.h>

#include <string>

#include "base/sniff.hpp"
#include "base/text.hpp"

namespace qp {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string data;
  std::string_view want;
};

std::string Mp3Frame(std::string header, size_t length) {
  header.resize(length, '\0');
  return header;
}

// A WebM EBML header whose DocType element carries `doc_type`.
std::string EbmlHeader(const std::string& doc_type) {
  return "\x1A\x45\xDF\xA3\x9F"s + "\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s +
         "\x42\x82"s + static_cast<char>(0x80 | doc_type.size()) + doc_type + "\x42\x87\x81\x02"s;
}

TEST(SniffContentType, Families) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  const SniffCase cases[] = {
      // Markup, after leading white space, tag names in any case.
      {"<!DOCTYPE html><html>", html},
      {" \t\r\n\f<HTML>", html},
      {"<p>hi</p>", html},
      {"<b class=x>", html},
      {"<Br>", html},
      {"<!-- note -->", html},
      {"<h1 id=t>", html},
      {"<html", text},     // no tag terminator
      {"<htmlx>", text},   // another name
      {"<html\n>", text},  // only a blank or ">" ends the name
      {"<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"\n  <?xml version", "text/xml; charset=utf-8"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", text},
      {"%PDF-1.7\n\x00\x01"s, "application/pdf"},
      {" %PDF-1.7", text},  // white space counts only for markup
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks, which need four bytes.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFid,name", text},
      {"\xFE\xFF", text},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\x00\x00\x00WEBPXX"s, binary},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x10\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp42"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypmp42\x00\x00\x00\x00"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypisommp41"s, binary},  // the brand version slot is no brand
      {"\x00\x00\x00\x1C" "ftypisom\x00\x00\x02\x00isom"s, binary},  // box longer than the data
      {EbmlHeader("webm"), "video/webm"},
      {EbmlHeader("matroska"), binary},
      // MPEG 1 layer III, 128 kbit/s, 44.1 kHz: frames of 417 bytes.
      {Mp3Frame("\xFF\xFB\x90\x00"s, 417) + "\xFF\xFB\x90\x00"s, "audio/mpeg"},
      // MPEG 2 layer III, 80 kbit/s, 22.05 kHz: frames of 261 bytes.
      {Mp3Frame("\xFF\xF3\x90\x00"s, 261) + "\xFF\xF3\x90\x00"s, "audio/mpeg"},
      {Mp3Frame("\xFF\xFB\x90\x00"s, 418) + "\xFF\xFB\x90\x00"s, binary},
      {Mp3Frame("\xFF\xFB\x90\x00"s, 500), binary},
      // Fonts.
      {std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
      {"OTTO\x00\x0B"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      // Everything else: text unless a binary byte shows up.
      {"", text},
      {"h\xC3\xA9llo\tworld\r\n\f\x1B[0m", text},
      {"abc\x00"s, binary},
      {"abc\x0B", binary},
      {"abc\x1F", binary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffContentType(c.data), c.want) << Quote(c.data);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string(511, 'a') + '\0'), "application/octet-stream");
  EXPECT_EQ(SniffContentType(std::string(505, ' ') + "<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string(507, ' ') + "<html>"), "text/plain; charset=utf-8");
  // MPEG 1 layer III, 160 kbit/s, 44.1 kHz: the second frame starts at 522.
  const std::string frame = "\xFF\xFB\xA0\x00"s;
  EXPECT_EQ(SniffContentType(Mp3Frame(frame, 522) + frame), "application/octet-stream");
}

}  // namespace
}  // namespace qp
