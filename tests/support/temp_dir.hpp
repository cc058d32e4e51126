// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes out of scope.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qp::testing {

// Each object owns one folder that mkdtemp created; copying is deleted below, so no two objects
// ever remove the same folder.
class TempDir {
 public:
  // mkdtemp fills in the six X's of the pattern in place and creates the folder, or throws, so a
  // TempDir never exists without its folder.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Errors land in ec rather than throwing, because a throwing destructor would end the program
    // during unwinding.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A plain string join, so home_ / "bin" gives "<path>/bin"; `name` is not checked and may lead
  // outside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
  // Missing parent folders are created first. The braces close the stream before chmod runs.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode_t(mode));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qp::testing
