// The browser setup tool: reports an installed browser, or downloads the
// managed one and tells the operator how to point the programs at it.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace qp::tools {

struct ChromefetchSteps {
  // The search for an installed browser.
  std::function<std::optional<std::string>()> find;
  // Getting the managed browser (downloading it when needed).
  std::function<Result<std::string>()> fetch;
};

// Messages go to `out`, the error of a failed download to `err`. Returns the
// exit status: 0, or 2 when the managed browser could not be had.
int RunChromefetch(const ChromefetchSteps& steps, std::ostream& out, std::ostream& err);

// True when QUIREPRINT_SKIP_BROWSER_SEARCH is set to a non-empty text: the
// installed browsers are then ignored and the managed one is always fetched.
// Lets a machine with a system browser prepare the managed copy anyway.
bool InstalledBrowserSearchSkipped();

}  // namespace qp::tools
