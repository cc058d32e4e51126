// The exact switch set a pooled browser is launched with, and how switches
// are written.
#include <gtest/gtest.h>

#include <algorithm>

#include "cdp/browser.hpp"
#include "cdp/flags.hpp"
#include "pdf/pool.hpp"

namespace qp::cdp {
namespace {

// A flag without values renders as "--name". With values, they are joined by commas after "=" with
// no quoting or escaping, so spaces and angle brackets pass through unchanged.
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

// The client's default switches come first, then the remote-debugging-port and user-data-dir
// switches, then the pool's flags in their own order. The list fixes both contents and order, so
// adding, removing or reordering any switch breaks this test.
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
      "--disable-features=site-per-process,TranslateUI,NetworkTimeServiceQuerying,OptimizationHints,"
      "OptimizationHintsFetching,OptimizationGuideModelDownloading,OptimizationTargetPrediction,"
      "OptimizationGuideOnDeviceModel,MediaRouter,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater,Translate",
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
      "--disable-component-update",
      "--disable-domain-reliability",
      "--no-pings",
      "--host-resolver-rules=MAP * ~NOTFOUND",
  };
  EXPECT_EQ(LaunchArguments(pdf::PoolFlags(), "/tmp/quireprint-browsers/89abcdef"), want);
}

// The browser reads a switch's last occurrence only: a feature list given
// again must not replace the default one, and other switches stay as given.
TEST(LaunchArguments, FeatureListsMergeIntoTheDefaultOnes) {
  // There are two disable-features entries, one enable-features entry and a repeated headless
  // flag. TranslateUI is already in the default disable list.
  const std::vector<Flag> flags = {
      {"disable-features", {"A", "TranslateUI"}},
      {"enable-features", {"B"}},
      {"disable-features", {"C"}},
      {"headless", {}},
      {"headless", {}},
  };
  // "/p" is only the profile folder. No check below looks at it.
  std::vector<std::string> args = LaunchArguments(flags, "/p");
  // Counts arguments that start with the prefix. For "--headless" this matches the whole switch.
  auto count = [&args](std::string_view prefix) {
    return std::count_if(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
  };
  // Each feature switch appears only once, because every repeat is merged into the default switch
  // instead of being emitted again.
  EXPECT_EQ(count("--disable-features="), 1);
  EXPECT_EQ(count("--enable-features="), 1);
  // Switches other than the feature lists are not deduplicated, so both headless entries remain.
  EXPECT_EQ(count("--headless"), 2);
  // The defaults stay in place and new names follow in the order first given: A from the first
  // entry, then C from the later one. The duplicate TranslateUI is not added a second time.
  EXPECT_NE(std::find(args.begin(), args.end(), "--disable-features=site-per-process,TranslateUI,A,C"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--enable-features=NetworkService,NetworkServiceInProcess,B"),
            args.end());
}

}  // namespace
}  // namespace qp::cdp
