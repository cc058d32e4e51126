// The exact switch set a pooled browser is launched with, and how switches
// are written.
#include <gtest/gtest.h>

#include "cdp/browser.hpp"
#include "cdp/flags.hpp"
#include "pdf/pool.hpp"

namespace qp::cdp {
namespace {

TEST(FlagText, NameAloneOrWithCommaJoinedValues) {
  struct Case {
    Flag flag;
    std::string want;
  };
  const Case cases[] = {
      {{"headless", {}}, "--headless"},
      {{"remote-debugging-port", {"0"}}, "--remote-debugging-port=0"},
      {{"disable-features", {"site-per-process", "TranslateUI"}}, "--disable-features=site-per-process,TranslateUI"},
      {{"proxy-bypass-list", {"<-loopback>"}}, "--proxy-bypass-list=<-loopback>"},
      {{"user-data-dir", {"/tmp/with space/0a1b2c3d"}}, "--user-data-dir=/tmp/with space/0a1b2c3d"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlagText(c.flag), c.want);
}

TEST(LaunchArguments, PooledBrowserGetsClientDefaultsThenPoolSwitches) {
  const std::vector<std::string> want = {
      "--no-startup-window",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-component-extensions-with-background-pages",
      "--disable-default-apps",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--disable-site-isolation-trials",
      "--enable-automation",
      "--metrics-recording-only",
      "--use-mock-keychain",
      "--disable-features=site-per-process,TranslateUI",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--force-color-profile=srgb",
      "--remote-debugging-port=0",
      "--user-data-dir=/tmp/quireprint-browsers/89abcdef",
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--disable-setuid-sandbox",
      "--no-first-run",
      "--no-default-browser-check",
      "--proxy-server=http://127.0.0.1:1",
      "--proxy-bypass-list=<-loopback>",
  };
  EXPECT_EQ(LaunchArguments(pdf::PoolFlags(), "/tmp/quireprint-browsers/89abcdef"), want);
}

}  // namespace
}  // namespace qp::cdp
