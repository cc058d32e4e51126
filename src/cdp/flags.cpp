/*
 * Turns switch descriptions into command-line text and builds the default list every launch starts
 * from.
 */
#include "cdp/flags.hpp"

namespace qp::cdp {

std::string FlagText(const Flag& flag) {
  std::string out = "--" + flag.name;
  // The first value follows '=' and later ones follow ',': {"user-data-dir", {"/tmp/p"}} gives
  // "--user-data-dir=/tmp/p", and a flag with no values stays "--name".
  for (size_t i = 0; i < flag.values.size(); ++i) {
    out += i == 0 ? '=' : ',';
    out += flag.values[i];
  }
  return out;
}

std::vector<Flag> DefaultFlags(std::string_view profile_dir) {
  std::vector<Flag> flags;
  for (const char* name : {
           "no-startup-window",
           "disable-background-networking",
           "disable-background-timer-throttling",
           "disable-backgrounding-occluded-windows",
           "disable-breakpad",
           "disable-client-side-phishing-detection",
           "disable-component-extensions-with-background-pages",
           "disable-default-apps",
           "disable-hang-monitor",
           "disable-ipc-flooding-protection",
           "disable-popup-blocking",
           "disable-prompt-on-repost",
           "disable-renderer-backgrounding",
           "disable-sync",
           "disable-site-isolation-trials",
           "enable-automation",
           "metrics-recording-only",
           "use-mock-keychain",
       }) {
    // These switches carry no values, so FlagText writes each as just two hyphens and its name.
    flags.push_back({name, {}});
  }
  flags.push_back({"disable-features", {"site-per-process", "TranslateUI"}});
  flags.push_back({"enable-features", {"NetworkService", "NetworkServiceInProcess"}});
  flags.push_back({"force-color-profile", {"srgb"}});
  flags.push_back({"remote-debugging-port", {"0"}});
  // profile_dir is copied into the flag, so the returned list does not refer to the caller's
  // string.
  flags.push_back({"user-data-dir", {std::string(profile_dir)}});
  return flags;
}

}  // namespace qp::cdp
