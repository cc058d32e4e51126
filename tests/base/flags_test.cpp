/*
 * Tests FlagSet, a command-line parser. Options are defined with a default and a help text. Parse
 * reads the leading run of options and returns the remaining arguments, the names actually given,
 * and an outcome of ok, help or error. Help and errors are written to the stream set by SetOutput:
 * an optional error line, then the usage text. The usage text is either a "Usage of <name>:"
 * header plus OptionList or a custom printer installed with SetUsage.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/flags.hpp"

namespace qp {
namespace {

// The option set of the command-line generator in small: a one-letter
// switch, long switches, texts with and without defaults, and an int.
struct Fixture {
  std::ostringstream out;
  // The name given here appears in the default usage header checked by the error and help tests.
  FlagSet flags{"quireprint"};
  Fixture() {
    // Output goes to a string stream so each test can assert exactly what was printed; a
    // successful parse must print nothing.
    flags.SetOutput(out);
    flags.DefineSwitch("v", false, "Enable verbose (debug) logging");
    flags.DefineSwitch("landscape", false, "Landscape orientation");
    flags.DefineText("out", "output.pdf", "Path to output PDF file");
    flags.DefineText("html", "", "Path to HTML file");
    flags.DefineInt("n", 0, "Copies");
  }
};

TEST(Flags, ParsesArgumentVectors) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool v, landscape;
    std::string out, html;
    int64_t n;
    V rest;
    // Holds the names the user actually supplied, as opposed to ones left at their defaults; an
    // option given twice appears once.
    std::set<std::string, std::less<>> given;
  } cases[] = {
      {{}, false, false, "output.pdf", "", 0, {}, {}},
      {{"-html", "a.html", "--out=b.pdf"}, false, false, "b.pdf", "a.html", 0, {}, {"html", "out"}},
      {{"--html", "x", "-html=y"}, false, false, "output.pdf", "y", 0, {}, {"html"}},
      // A switch never takes the next argument.
      {{"-v", "true", "-html", "x"}, true, false, "output.pdf", "", 0, {"true", "-html", "x"}, {"v"}},
      {{"-landscape=F", "-v=1"}, true, false, "output.pdf", "", 0, {}, {"landscape", "v"}},
      {{"-landscape=false"}, false, false, "output.pdf", "", 0, {}, {"landscape"}},
      // A text option takes the next argument even when it looks like an option.
      {{"-out", "-v"}, false, false, "-v", "", 0, {}, {"out"}},
      {{"-out", "--"}, false, false, "--", "", 0, {}, {"out"}},
      {{"-out="}, false, false, "", "", 0, {}, {"out"}},
      {{"-html=a=b"}, false, false, "output.pdf", "a=b", 0, {}, {"html"}},
      {{"-n", "-12", "-n=+7"}, false, false, "output.pdf", "", 7, {}, {"n"}},
      // Parsing stops at the first non-option; "--" is consumed.
      {{"status", "-v"}, false, false, "output.pdf", "", 0, {"status", "-v"}, {}},
      {{"-v", "-", "-landscape"}, true, false, "output.pdf", "", 0, {"-", "-landscape"}, {"v"}},
      {{"-v", "--", "-landscape"}, true, false, "output.pdf", "", 0, {"-landscape"}, {"v"}},
      {{"-v", "", "-landscape"}, true, false, "output.pdf", "", 0, {"", "-landscape"}, {"v"}},
  };
  for (const Case& c : cases) {
    // A fresh Fixture for each case keeps values and output from leaking between cases.
    Fixture fx;
    FlagParseResult r = fx.flags.Parse(c.args);
    std::string label = testing::PrintToString(c.args);
    ASSERT_TRUE(r.ok()) << label << ": " << r.error;
    EXPECT_EQ(fx.flags.Switch("v"), c.v) << label;
    EXPECT_EQ(fx.flags.Switch("landscape"), c.landscape) << label;
    EXPECT_EQ(fx.flags.Text("out"), c.out) << label;
    EXPECT_EQ(fx.flags.Text("html"), c.html) << label;
    EXPECT_EQ(fx.flags.Int("n"), c.n) << label;
    EXPECT_EQ(r.args, c.rest) << label;
    EXPECT_EQ(r.given, c.given) << label;
    EXPECT_EQ(fx.out.str(), "") << label;
  }
}

TEST(Flags, RejectedOptionsPrintErrorLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-v", "-html"}, "flag needs an argument: -html"},
      {{"-landscape=yes"}, "invalid boolean value \"yes\" for -landscape: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    FlagParseResult r = fx.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, FlagOutcome::Error) << c.error;
    EXPECT_EQ(r.exit_status(), 2);
    EXPECT_EQ(r.error, c.error);
    // The error line comes first, then the full default usage text.
    EXPECT_EQ(fx.out.str(), c.error + "\nUsage of quireprint:\n" + fx.flags.OptionList());
  }
}

TEST(Flags, HelpRequestPrintsUsageOnly) {
  for (std::string arg : {"-h", "-help", "--help", "--h=1"}) {
    Fixture fx;
    // The request for help ends parsing, so the undefined "-nope" after it raises no error; a
    // value attached to h, as in "--h=1", is ignored.
    FlagParseResult r = fx.flags.Parse({"-v", arg, "-nope"});
    EXPECT_EQ(r.outcome, FlagOutcome::Help) << arg;
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(fx.out.str(), "Usage of quireprint:\n" + fx.flags.OptionList()) << arg;
  }
  // Once defined, -h is an ordinary option.
  std::ostringstream out;
  FlagSet flags("p");
  flags.SetOutput(out);
  flags.DefineSwitch("h", false, "Host mode");
  EXPECT_TRUE(flags.Parse({"-h"}).ok());
  EXPECT_TRUE(flags.Switch("h"));
  EXPECT_EQ(out.str(), "");
}

TEST(Flags, OptionListLayout) {
  FlagSet flags("quireprint");
  flags.DefineText("out", "output.pdf", "Path to output PDF file");
  flags.DefineSwitch("v", false, "Enable verbose (debug) logging");
  flags.DefineText("title", "", "Document title (for header)");
  flags.DefineSwitch("version", false, "Print the version and exit");
  flags.DefineText("format", "A4", "Page format or a free size like \"100mm x 150mm\"");
  flags.DefineText("delimiter", ",", "CSV delimiter (default: ,)");
  flags.DefineText("quote", "say \"hi\"\\", "Quoted default");
  flags.DefineSwitch("color", true, "Colour output\nwhen on a terminal");
  flags.DefineSwitch("x", true, "One letter, on");
  flags.DefineInt("retries", 3, "Retries");
  flags.DefineInt("z", 0, "Zero int");
  // Entries are sorted by name whatever the order of definition. A one-letter name with no type
  // word keeps its help on the same line after a tab; otherwise the help goes on the next line
  // after four spaces and a tab. Text and int options show their type word. Defaults are shown
  // unless they are false, empty or zero, and text defaults are quoted with their quotes and
  // backslashes escaped. Each further line of help gets the same indent.
  EXPECT_EQ(flags.OptionList(),
            "  -color\n    \tColour output\n    \twhen on a terminal (default true)\n"
            "  -delimiter string\n    \tCSV delimiter (default: ,) (default \",\")\n"
            "  -format string\n    \tPage format or a free size like \"100mm x 150mm\" (default \"A4\")\n"
            "  -out string\n    \tPath to output PDF file (default \"output.pdf\")\n"
            "  -quote string\n    \tQuoted default (default \"say \\\"hi\\\"\\\\\")\n"
            "  -retries int\n    \tRetries (default 3)\n"
            "  -title string\n    \tDocument title (for header)\n"
            "  -v\tEnable verbose (debug) logging\n"
            "  -version\n    \tPrint the version and exit\n"
            "  -x\tOne letter, on (default true)\n"
            "  -z int\n    \tZero int\n");
}

TEST(Flags, CustomUsagePrinterAndProgramErrors) {
  std::ostringstream out;
  FlagSet flags("");
  flags.SetOutput(out);
  flags.DefineSwitch("version", false, "Print the version and exit");
  EXPECT_EQ(flags.Parse({"-h"}).outcome, FlagOutcome::Help);
  // An empty program name gives a bare "Usage:" header.
  EXPECT_EQ(out.str(), "Usage:\n  -version\n    \tPrint the version and exit\n");

  out.str("");
  // The custom printer replaces the whole default usage text and is still called after the error
  // line.
  flags.SetUsage([&](std::ostream& o) { o << "Tool v1\n\nOptions:\n" << flags.OptionList() << "End\n"; });
  EXPECT_EQ(flags.Parse({"-x"}).outcome, FlagOutcome::Error);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\nTool v1\n\nOptions:\n"
            "  -version\n    \tPrint the version and exit\nEnd\n");

  // Misuse is a logic_error: defining a name twice, a name that starts with '-' or holds '=',
  // reading an option as the wrong kind, or reading an unknown name.
  EXPECT_THROW(flags.DefineSwitch("version", false, ""), std::logic_error);
  EXPECT_THROW(flags.DefineText("-dash", "", ""), std::logic_error);
  EXPECT_THROW(flags.DefineText("a=b", "", ""), std::logic_error);
  EXPECT_THROW(flags.Text("version"), std::logic_error);
  EXPECT_THROW(flags.Switch("missing"), std::logic_error);
}

TEST(Flags, ParsesMainArgumentsWithoutProgramName) {
  const char* argv[] = {"/usr/bin/svcprobe", "-url", "http://x:1", "status", "-url", "y"};
  FlagSet flags("svcprobe");
  flags.DefineText("url", "http://localhost:9813", "Base URL of the PDF service");
  // The count-and-array form skips argv[0] and stops at "status", leaving the later "-url"
  // unparsed.
  FlagParseResult r = flags.Parse(6, argv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(flags.Text("url"), "http://x:1");
  EXPECT_EQ(r.args, (std::vector<std::string>{"status", "-url", "y"}));
}

}  // namespace
}  // namespace qp
