// chromefetch: finds an installed browser or downloads the managed one.
#include <iostream>

#include "cdp/managed_browser.hpp"
#include "tools/chromefetch.hpp"
#include "cdp/finder.hpp"

int main() {
  qp::tools::ChromefetchSteps steps;
  steps.find = []() -> std::optional<std::string> {
    if (qp::tools::InstalledBrowserSearchSkipped()) return std::nullopt;
    return qp::cdp::FindBrowser();
  };
  steps.fetch = [] { return qp::cdp::FetchManagedBrowser(); };
  return qp::tools::RunChromefetch(steps, std::cout, std::cerr);
}
