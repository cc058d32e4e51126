/*
 * Parses command-line options into Flag records kept in ascending name order. Each Define call
 * adds one record with its default and the text shown as "(default ...)". Parse walks the
 * arguments left to right, sets records through Set and records each name it meets in the result.
 * Text, Switch and Int read the records back, and OptionList renders them for PrintUsage. A
 * rejection becomes one line, written with the usage to the chosen output.
 */
#include "base/flags.hpp"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "base/env.hpp"
#include "base/text.hpp"

namespace qp {
namespace {

// Continuation of an option's entry: help text lines start here.
constexpr std::string_view kIndent = "\n    \t";

// These are the only words a switch accepts after "=", as in "-v=False"; anything else, even
// "yes", is an error.
std::optional<bool> ParseTruth(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)), out_(&std::cerr) {}

FlagSet::Flag& FlagSet::Define(std::string name, Kind kind, std::string help) {
  // Parse could never match such names, because it splits at '=' and rejects a second leading '-'.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("option name " + Quote(name) + " cannot be parsed");
  }
  if (flags_.count(name) != 0) throw std::logic_error("option defined twice: " + name);
  Flag& f = flags_[std::move(name)];
  f.kind = kind;
  f.help = std::move(help);
  return f;
}

void FlagSet::DefineText(std::string name, std::string default_value, std::string help) {
  Flag& f = Define(std::move(name), Kind::Text, std::move(help));
  f.text = std::move(default_value);
  // Defaults of "", false and 0 get no default_text, so OptionList omits "(default ...)" for them;
  // a text default is shown quoted.
  if (!f.text.empty()) f.default_text = Quote(f.text);
}

void FlagSet::DefineSwitch(std::string name, bool default_value, std::string help) {
  Flag& f = Define(std::move(name), Kind::Switch, std::move(help));
  f.on = default_value;
  if (f.on) f.default_text = "true";
}

void FlagSet::DefineInt(std::string name, int64_t default_value, std::string help) {
  Flag& f = Define(std::move(name), Kind::Int, std::move(help));
  f.number = default_value;
  if (f.number != 0) f.default_text = std::to_string(f.number);
}

// A missing name and a kind mismatch both throw, so asking Int() for a text option fails loudly
// instead of reading a zero.
const FlagSet::Flag& FlagSet::Find(std::string_view name, Kind kind) const {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.kind != kind) {
    throw std::logic_error("no option of this kind: " + std::string(name));
  }
  return it->second;
}

const std::string& FlagSet::Text(std::string_view name) const { return Find(name, Kind::Text).text; }
bool FlagSet::Switch(std::string_view name) const { return Find(name, Kind::Switch).on; }
int64_t FlagSet::Int(std::string_view name) const { return Find(name, Kind::Int).number; }

std::string FlagSet::Set(Flag& flag, std::string_view name, std::string_view value) {
  switch (flag.kind) {
    case Kind::Text:
      flag.text = std::string(value);
      return "";
    case Kind::Switch: {
      std::optional<bool> v = ParseTruth(value);
      if (!v) return "invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error";
      flag.on = *v;
      return "";
    }
    case Kind::Int: {
      Result<int64_t> v = ParseInt(value, 64);
      if (!v) {
        // Out of range is told apart by identity, not text: "-n=99999999999999999999" reports
        // value out of range, while "-n=x" reports parse error.
        std::string why = Is(v.error(), ErrOutOfRange()) ? "value out of range" : "parse error";
        return "invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + why;
      }
      flag.number = *v;
      return "";
    }
  }
  return "";
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  FlagParseResult result;
  // Every rejection prints its line and the usage and stops at once; options set before it keep
  // their new values.
  auto fail = [&](std::string line) {
    *out_ << line << '\n';
    PrintUsage();
    result.outcome = FlagOutcome::Error;
    result.error = std::move(line);
    return result;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and any argument not starting with '-' end the options without being consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    ++i;
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects names such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h count only when they are not defined, so a program may define -h for itself.
      if (name == "help" || name == "h") {
        PrintUsage();
        result.outcome = FlagOutcome::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    // A bare switch turns on. Only a text or int option takes the next argument, whatever it looks
    // like, so "-n -5" sets n to -5.
    if (flag.kind == Kind::Switch && !has_value) {
      flag.on = true;
    } else {
      if (!has_value) {
        if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
        value = args[i++];
      }
      if (std::string err = Set(flag, name, value); !err.empty()) return fail(std::move(err));
    }
    result.given.emplace(name);
  }
  // Example: with int option n, the args {"-n", "5", "x", "-v"} set n to 5 and leave {"x", "-v"}
  // in result.args.
  result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

FlagParseResult FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is the program name and is skipped.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  return Parse(args);
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_(*out_);
    return;
  }
  if (program_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << program_ << ":\n";
  }
  *out_ << OptionList();
}

std::string FlagSet::OptionList() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag.kind == Kind::Text) entry += " string";
    if (flag.kind == Kind::Int) entry += " int";
    // Only a one-letter switch is short enough to keep its help on its line.
    if (flag.kind == Kind::Switch && name.size() == 1) {
      entry += '\t';
    } else {
      entry += kIndent;
    }
    for (char c : flag.help) {
      if (c == '\n') {
        entry += kIndent;
      } else {
        entry += c;
      }
    }
    // Help lines after the first are indented by the loop above.
    if (!flag.default_text.empty()) entry += " (default " + flag.default_text + ")";
    entry += '\n';
    out += entry;
  }
  return out;
}

}  // namespace qp
