// Shared set-up of the browser tests: one runtime per test process, a
// temporary folder of its own (TMPDIR, so browser profiles of parallel test
// processes never meet), helpers to launch the Debian Chromium and to read
// PDFs back with poppler's tools.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "cdp/browser.hpp"
#include "pdf/pool.hpp"
#include "support/process_tree.hpp"

namespace qp::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A private TMPDIR for this test process, made before anything reads it.
inline const std::string& TestTempDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/qp-browser-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    ::setenv("TMPDIR", made, 1);
    auto* d = new std::string(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TestTempDir(), ec);
    });
    return d;
  }();
  return *dir;
}

inline Runtime& TestRuntime() {
  TestTempDir();
  static Runtime* rt = new Runtime();  // outlives every test's objects
  return *rt;
}

inline std::shared_ptr<cdp::Browser> LaunchChromium(cdp::PagePolicy pages = {}) {
  cdp::LaunchOptions opts;
  opts.executable = kChromium;
  opts.flags = pdf::PoolFlags();
  opts.pages = std::move(pages);
  auto b = TestRuntime().Run(cdp::Browser::Launch(TestRuntime(), std::move(opts)));
  if (!b) ADD_FAILURE() << "launch failed: " << b.error().text();
  return b ? *b : nullptr;
}

// Output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline std::string WriteTemp(const std::string& name, const std::string& bytes) {
  std::string path = TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Pids of live processes whose command line mentions `needle`.
inline std::vector<int> ProcessesMentioning(const std::string& needle) {
  std::vector<int> pids;
  for (pid_t pid : AllPids()) {
    if (Cmdline(pid).find(needle) == std::string::npos) continue;
    if (auto s = ReadStat(pid); s && s->state != 'Z') pids.push_back(pid);
  }
  return pids;
}

}  // namespace qp::testing
