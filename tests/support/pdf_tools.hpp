// Reads PDFs back with poppler's command-line tools.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace qp::testing {

// Output of a shell command (standard output only).
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes `pdf` to a scratch file and runs `tool` (pdfinfo, pdftotext -) on it.
inline std::string PdfTool(const std::string& tool, const std::string& pdf) {
  char path[] = "/tmp/qp-pdf-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path, std::ios::binary) << pdf;
  std::string out = Capture(tool + " " + path + (tool == "pdftotext" ? " -" : "") + " 2>&1");
  ::unlink(path);
  return out;
}

inline std::string PdfInfo(const std::string& pdf) { return PdfTool("pdfinfo", pdf); }
inline std::string PdfText(const std::string& pdf) { return PdfTool("pdftotext", pdf); }

}  // namespace qp::testing
