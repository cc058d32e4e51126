// Browser command-line switches. A switch reaches the browser as two hyphens
// and its name, followed by "=" and its values joined with commas when it has
// any: {"disable-features", {"site-per-process", "TranslateUI"}} becomes
// "--disable-features=site-per-process,TranslateUI".
//
// DefaultFlags is the client's own launch set that every browser gets; the
// caller (the browser pool) appends its own switches after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qp::cdp {

struct Flag {
  std::string name;
  std::vector<std::string> values;
};

// "--name" or "--name=v1,v2".
std::string FlagText(const Flag& flag);

// The client's default switches, in order, ending with
// "remote-debugging-port=0" and "user-data-dir=<profile_dir>".
std::vector<Flag> DefaultFlags(std::string_view profile_dir);

}  // namespace qp::cdp
