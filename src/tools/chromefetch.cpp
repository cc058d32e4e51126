/*
 * Runs the browser setup steps in order: the installed-browser search first, and the fetch only
 * when that search finds nothing. A failed fetch sends its error to `err` and returns 2.
 */
#include "tools/chromefetch.hpp"

#include <cstdlib>
#include <ostream>

namespace qp::tools {

int RunChromefetch(const ChromefetchSteps& steps, std::ostream& out, std::ostream& err) {
  out << "Checking for browser...\n" << std::flush;
  if (std::optional<std::string> found = steps.find()) {
    out << "Found browser at: " << *found << "\n" << std::flush;
    return 0;
  }
  out << "Browser not found. Downloading...\n" << std::flush;
  Result<std::string> path = steps.fetch();
  if (!path) {
    err << path.error().text() << "\n" << std::flush;
    return 2;
  }
  out << "Browser downloaded to: " << *path << "\n";
  out << "run: export CHROMIUM_PATH=" << *path << "\n" << std::flush;
  return 0;
}

bool InstalledBrowserSearchSkipped() {
  const char* v = std::getenv("QUIREPRINT_SKIP_BROWSER_SEARCH");
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0';
}

}  // namespace qp::tools
