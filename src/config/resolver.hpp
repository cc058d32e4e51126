// Where a configuration file is opened. ResolveConfigPath never fails; when
// nothing is found it gives the name back unchanged, so a relative name is
// then opened (or created) against the working directory.
//
// Order: an absolute name as it is; a name that exists relative to the
// working directory as it is; otherwise the last element of the name in
// "config/", in "config/" inside the executable's folder, in "config/" next
// to the executable's folder, and in "~/.zorpagemint/". "Exists" means that
// a status query succeeds, for a file or a folder alike.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace qp::config {

// The places searched besides the working directory; an unset one is skipped.
struct ConfigSearchPlaces {
  std::optional<std::string> executable_dir;
  std::optional<std::string> home_dir;
};

// The executable's folder (from /proc/self/exe) and the user's home folder
// ($HOME when set and not empty, else the password database).
ConfigSearchPlaces DefaultConfigSearchPlaces();

std::string ResolveConfigPath(const std::string& name);
std::string ResolveConfigPath(const std::string& name, const ConfigSearchPlaces& places);

// Lexical path helpers with the rules the search uses: CleanPath removes
// repeated and trailing slashes, "." elements and ".." after a named
// element ("" becomes "."); JoinPath joins non-empty parts with "/" and
// cleans; BasePath is the last element ("." for "", "/" for "/").
std::string CleanPath(const std::string& path);
std::string JoinPath(std::initializer_list<std::string> parts);
std::string BasePath(const std::string& path);

}  // namespace qp::config
