// The command-line option parser of every program.
//
// Options are defined with a name, a kind, a default and a help text, then
// parsed from the arguments after the program name:
//   -name value, -name=value, --name value, --name=value   text and int options
//   -name, -name=true, -name=0 ...                          switches
// A switch never takes the next argument as its value; its "=" value must be
// one of 1 0 t f T F true false TRUE FALSE True False. A text or int option
// takes the next argument whatever it looks like. Parsing stops at the first
// argument that is not an option ("-" alone is none) and after a lone "--",
// which is consumed. -h, -help and --help, unless defined as options, ask for
// help: the usage is printed and the outcome is Help. A rejected option
// prints one error line and the usage, and the outcome is Error.
//
// The parser never exits. A program ends with result.exit_status() when the
// outcome is not Ok: 0 after a help request, 2 after an error.
//
// The option list (OptionList) has every option in ascending name order:
//   "  -v\tEnable verbose (debug) logging"
//   "  -delimiter string\n    \tCSV delimiter (default: ,) (default \",\")"
//   "  -version\n    \tPrint the version and exit"
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

enum class FlagOutcome { Ok, Help, Error };

struct FlagParseResult {
  FlagOutcome outcome = FlagOutcome::Ok;
  // The first argument that is not an option and everything after it.
  std::vector<std::string> args;
  // Names of the options that were given, whatever their value.
  std::set<std::string, std::less<>> given;
  // The error line, without its line feed, when the outcome is Error.
  std::string error;

  bool ok() const { return outcome == FlagOutcome::Ok; }
  // 0 for a help request, 2 for an error (meaningless when ok()).
  int exit_status() const { return outcome == FlagOutcome::Error ? 2 : 0; }
};

class FlagSet {
 public:
  // Writes the whole usage text to the stream it is given.
  using UsagePrinter = std::function<void(std::ostream& out)>;

  // `program` names the program in the default usage ("Usage of server:").
  explicit FlagSet(std::string program);

  // Defining a name twice, an empty name, or one that starts with "-" or
  // holds "=" is a programming error and throws std::logic_error.
  void DefineText(std::string name, std::string default_value, std::string help);
  void DefineSwitch(std::string name, bool default_value, std::string help);
  void DefineInt(std::string name, int64_t default_value, std::string help);

  // Parses `args` (without the program name), sets the values and writes
  // error line and usage to the output when needed.
  FlagParseResult Parse(const std::vector<std::string>& args);
  // The same for main's arguments; argv[0] is skipped.
  FlagParseResult Parse(int argc, const char* const* argv);

  // Current values; asking for an undefined name or the wrong kind throws
  // std::logic_error.
  const std::string& Text(std::string_view name) const;
  bool Switch(std::string_view name) const;
  int64_t Int(std::string_view name) const;

  // Where the usage and error lines go: standard error unless replaced.
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& output() const { return *out_; }

  // Replaces the usage printer; the default writes "Usage of <program>:"
  // and the option list.
  void SetUsage(UsagePrinter usage) { usage_ = std::move(usage); }
  void PrintUsage() const;

  // The list of options with kinds, help texts and defaults.
  std::string OptionList() const;

 private:
  enum class Kind { Text, Switch, Int };
  struct Flag {
    Kind kind;
    std::string help;
    std::string default_text;  // as written in the option list
    std::string text;
    bool on = false;
    int64_t number = 0;
  };

  Flag& Define(std::string name, Kind kind, std::string help);
  const Flag& Find(std::string_view name, Kind kind) const;
  // Sets `flag` from `value`; returns the error line or "".
  static std::string Set(Flag& flag, std::string_view name, std::string_view value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::ostream* out_;
  UsagePrinter usage_;
};

}  // namespace qp
