#include "support/flag_set.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using orvane::support::FlagParseResult;
using orvane::support::FlagSet;
using orvane::support::ParseGoBool;
using Outcome = FlagParseResult::Outcome;

// A small set shaped like the program's: two text options and a switch.
struct Fixture {
  std::string name;
  std::string token;
  bool verbose = true;  // registration must reset it to off
  FlagSet flags{"prog"};

  Fixture() {
    flags.Text("name", "who", name);
    flags.Text("token", "secret", token);
    flags.Switch("verbose", "talk", verbose);
  }
};

struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;  // for errors
  std::string name;
  std::string token;
  bool verbose;
  std::vector<std::string> remaining;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const std::string& arg : c.args) *os << '[' << arg << ']';
}

class FlagSetParse : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetParse, FollowsGoFlagRules) {
  const ParseCase& c = GetParam();
  Fixture f;
  const FlagParseResult result = f.flags.Parse(c.args);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(f.name, c.name);
  EXPECT_EQ(f.token, c.token);
  EXPECT_EQ(f.verbose, c.verbose);
  EXPECT_EQ(result.remaining, c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FlagSetParse,
    testing::Values(
        // Nothing given: everything starts empty or off.
        ParseCase{{}, Outcome::kParsed, "", "", "", false, {}},
        // One or two dashes, separate value or "=value".
        ParseCase{{"-name", "a", "--token", "b"}, Outcome::kParsed, "", "a", "b", false, {}},
        ParseCase{{"--name=a", "-token=b"}, Outcome::kParsed, "", "a", "b", false, {}},
        // Split at the first "=", which may leave more "=" in the value.
        ParseCase{{"--name=a=b", "--token=="}, Outcome::kParsed, "", "a=b", "=", false, {}},
        ParseCase{{"--name="}, Outcome::kParsed, "", "", "", false, {}},
        // A text option takes the next argument whatever it looks like.
        ParseCase{{"--name", "--token", "x"}, Outcome::kParsed, "", "--token", "", false, {"x"}},
        ParseCase{{"--name", "-h"}, Outcome::kParsed, "", "-h", "", false, {}},
        ParseCase{{"--name", "--"}, Outcome::kParsed, "", "--", "", false, {}},
        ParseCase{{"--name", ""}, Outcome::kParsed, "", "", "", false, {}},
        // The last value wins, for text and switch alike.
        ParseCase{{"--name", "a", "-name=b"}, Outcome::kParsed, "", "b", "", false, {}},
        ParseCase{{"--verbose=false", "--verbose"}, Outcome::kParsed, "", "", "", true, {}},
        ParseCase{{"--verbose", "--verbose=0"}, Outcome::kParsed, "", "", "", false, {}},
        // A switch never takes the next argument: "false" ends processing.
        ParseCase{{"--verbose", "false", "--name", "a"}, Outcome::kParsed, "", "", "", true, {"false", "--name", "a"}},
        // What ends processing: "--" (dropped), a word, a lone "-", an empty argument.
        ParseCase{{"--name", "a", "--", "--token", "b"}, Outcome::kParsed, "", "a", "", false, {"--token", "b"}},
        ParseCase{{"word", "--name", "a"}, Outcome::kParsed, "", "", "", false, {"word", "--name", "a"}},
        ParseCase{{"-", "--name", "a"}, Outcome::kParsed, "", "", "", false, {"-", "--name", "a"}},
        ParseCase{{"", "--name", "a"}, Outcome::kParsed, "", "", "", false, {"", "--name", "a"}},
        ParseCase{{"--name", "a", "word", "--bogus"}, Outcome::kParsed, "", "a", "", false, {"word", "--bogus"}},
        // Help is asked for with h or help, with any value; later arguments are never seen.
        ParseCase{{"-h"}, Outcome::kHelpRequested, "", "", "", false, {}},
        ParseCase{{"--help=x", "--bogus"}, Outcome::kHelpRequested, "", "", "", false, {}},
        ParseCase{{"--name", "a", "-help"}, Outcome::kHelpRequested, "", "a", "", false, {}},
        ParseCase{{"word", "-h"}, Outcome::kParsed, "", "", "", false, {"word", "-h"}},
        // Errors; options met before the error keep their values.
        ParseCase{{"--name", "a", "--bogus", "-h"}, Outcome::kError, "flag provided but not defined: -bogus", "a", "", false, {}},
        ParseCase{{"-bogus=1"}, Outcome::kError, "flag provided but not defined: -bogus", "", "", false, {}},
        ParseCase{{"-H"}, Outcome::kError, "flag provided but not defined: -H", "", "", false, {}},
        ParseCase{{"---name", "a"}, Outcome::kError, "bad flag syntax: ---name", "", "", false, {}},
        ParseCase{{"-=a"}, Outcome::kError, "bad flag syntax: -=a", "", "", false, {}},
        ParseCase{{"--=a"}, Outcome::kError, "bad flag syntax: --=a", "", "", false, {}},
        ParseCase{{"--token"}, Outcome::kError, "flag needs an argument: -token", "", "", false, {}},
        ParseCase{{"--verbose="}, Outcome::kError, R"(invalid boolean value "" for -verbose: parse error)", "", "", false, {}},
        ParseCase{{"--verbose=yes"}, Outcome::kError, R"(invalid boolean value "yes" for -verbose: parse error)", "", "", false, {}},
        ParseCase{{"-verbose=\x01\xff"}, Outcome::kError, R"(invalid boolean value "\x01\xff" for -verbose: parse error)", "", "", false, {}}));

TEST(ParseGoBool, AcceptsExactlyGosSet) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseGoBool(on).ok) << on;
    EXPECT_TRUE(ParseGoBool(on).value) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_TRUE(ParseGoBool(off).ok) << off;
    EXPECT_FALSE(ParseGoBool(off).value) << off;
  }
  for (const char* bad : {"", "yes", "on", "tRUE", "TRue", "01", " true", "true ", "2"}) {
    EXPECT_FALSE(ParseGoBool(bad).ok) << bad;
  }
}

TEST(FlagSetUsage, SortedByNameWithGoLayout) {
  std::string text, other, file;
  bool on = false, v = false;
  FlagSet flags("/usr/bin/prog");
  // Registered out of order; one-letter switch, back-quoted value name and a
  // two-line help text exercise Go's layout rules.
  flags.Switch("zeta", "last one", on);
  flags.Text("alpha", "first\nsecond line", text);
  flags.Switch("v", "short", v);
  flags.Text("config", "load `file` from disk", file);
  flags.Text("b", "one letter but a text", other);
  EXPECT_EQ(flags.UsageLines(), (std::vector<std::string>{
                                    "Usage of /usr/bin/prog:",
                                    "  -alpha string",
                                    "    \tfirst",
                                    "    \tsecond line",
                                    "  -b string",
                                    "    \tone letter but a text",
                                    "  -config file",
                                    "    \tload file from disk",
                                    "  -v\tshort",
                                    "  -zeta",
                                    "    \tlast one",
                                }));
}

TEST(FlagSetUsage, RegisteredHelpIsAnOrdinaryOption) {
  std::string help;
  FlagSet flags("prog");
  flags.Text("help", "topic", help);
  const std::vector<std::string> args{"--help", "net", "-h"};
  const FlagParseResult result = flags.Parse(args);
  // -help is now the text option; -h still asks for the usage.
  EXPECT_EQ(result.outcome, Outcome::kHelpRequested);
  EXPECT_EQ(help, "net");
}

}  // namespace
