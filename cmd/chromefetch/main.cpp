#include <iostream>

#include "cdp/managed_browser.hpp"
#include "tools/chromefetch.hpp"
#if __has_include("cdp/finder.hpp")
#include "cdp/finder.hpp"
#else
#include "tools/find_browser_shim.hpp"
#endif

int main() {
  qp::tools::ChromefetchSteps steps;
  steps.find = []() -> std::optional<std::string> {
    if (qp::tools::InstalledBrowserSearchSkipped()) return std::nullopt;
    return qp::cdp::FindBrowser();
  };
  steps.fetch = [] { return qp::cdp::FetchManagedBrowser(); };
  return qp::tools::RunChromefetch(steps, std::cout, std::cerr);
}
