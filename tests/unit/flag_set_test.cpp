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
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FlagSetParse,
    testing::Values(
        // Nothing given: everything starts empty or off.
        ParseCase{{}, Outcome::kParsed, "", "", "", false},
        // One or two dashes, separate value or "=value".
        ParseCase{{"-name", "a", "--token", "b"}, Outcome::kParsed, "", "a", "b", false},
        ParseCase{{"--name=a", "-token=b"}, Outcome::kParsed, "", "a", "b", false},
        // Split at the first "=", which may leave more "=" in the value.
        ParseCase{{"--name=a=b", "--token=="}, Outcome::kParsed, "", "a=b", "=", false},
        ParseCase{{"--name="}, Outcome::kParsed, "", "", "", false},
        // A text option takes the next argument whatever it looks like.
        ParseCase{{"--name", "--token", "x"}, Outcome::kParsed, "", "--token", "", false},
        ParseCase{{"--name", "-h"}, Outcome::kParsed, "", "-h", "", false},
        ParseCase{{"--name", "--"}, Outcome::kParsed, "", "--", "", false},
        ParseCase{{"--name", ""}, Outcome::kParsed, "", "", "", false},
        // The last value wins, for text and switch alike.
        ParseCase{{"--name", "a", "-name=b"}, Outcome::kParsed, "", "b", "", false},
        ParseCase{{"--verbose=false", "--verbose"}, Outcome::kParsed, "", "", "", true},
        ParseCase{{"--verbose", "--verbose=0"}, Outcome::kParsed, "", "", "", false},
        // A switch never takes the next argument: "false" ends processing.
        ParseCase{{"--verbose", "false", "--name", "a"}, Outcome::kParsed, "", "", "", true},
        // What ends processing: "--" (dropped), a word, a lone "-", an empty argument.
        ParseCase{{"--name", "a", "--", "--token", "b"}, Outcome::kParsed, "", "a", "", false},
        ParseCase{{"word", "--name", "a"}, Outcome::kParsed, "", "", "", false},
        ParseCase{{"-", "--name", "a"}, Outcome::kParsed, "", "", "", false},
        ParseCase{{"", "--name", "a"}, Outcome::kParsed, "", "", "", false},
        ParseCase{{"--name", "a", "word", "--bogus"}, Outcome::kParsed, "", "a", "", false},
        // Help is asked for with h or help, with any value; later arguments are never seen.
        ParseCase{{"-h"}, Outcome::kHelpRequested, "", "", "", false},
        ParseCase{{"--help=x", "--bogus"}, Outcome::kHelpRequested, "", "", "", false},
        ParseCase{{"--name", "a", "-help"}, Outcome::kHelpRequested, "", "a", "", false},
        ParseCase{{"word", "-h"}, Outcome::kParsed, "", "", "", false},
        // Errors; options met before the error keep their values.
        ParseCase{
            {"--name", "a", "--bogus", "-h"}, Outcome::kError, "flag provided but not defined: -bogus", "a", "", false},
        ParseCase{{"-bogus=1"}, Outcome::kError, "flag provided but not defined: -bogus", "", "", false},
        ParseCase{{"-H"}, Outcome::kError, "flag provided but not defined: -H", "", "", false},
        ParseCase{{"---name", "a"}, Outcome::kError, "bad flag syntax: ---name", "", "", false},
        ParseCase{{"-=a"}, Outcome::kError, "bad flag syntax: -=a", "", "", false},
        ParseCase{{"--=a"}, Outcome::kError, "bad flag syntax: --=a", "", "", false},
        ParseCase{{"--token"}, Outcome::kError, "flag needs an argument: -token", "", "", false},
        ParseCase{
            {"--verbose="}, Outcome::kError, R"(invalid boolean value "" for -verbose: parse error)", "", "", false},
        ParseCase{{"--verbose=yes"},
                  Outcome::kError,
                  R"(invalid boolean value "yes" for -verbose: parse error)",
                  "",
                  "",
                  false},
        ParseCase{{"-verbose=\x01\xff"},
                  Outcome::kError,
                  R"(invalid boolean value "\x01\xff" for -verbose: parse error)",
                  "",
                  "",
                  false}));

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
  std::string text;
  bool on = false;
  FlagSet flags("/usr/bin/prog");
  flags.Switch("zeta", "last one", on);  // registered out of order
  flags.Text("alpha", "first", text);
  EXPECT_EQ(flags.UsageLines(), (std::vector<std::string>{
                                    "Usage of /usr/bin/prog:",
                                    "  -alpha string",
                                    "    \tfirst",
                                    "  -zeta",
                                    "    \tlast one",
                                }));
}

TEST(FlagSetParse, TellsWhereEveryStoredTextValueStood) {
  Fixture f;
  const std::vector<std::string> args{"--name", "a", "-token=b", "--verbose", "--token", "c", "-name=", "--bogus"};
  const FlagParseResult result = f.flags.Parse(args);
  ASSERT_EQ(result.outcome, Outcome::kError);  // values met before an error are reported too
  std::vector<std::string> seen;
  seen.reserve(result.values.size());
  for (const FlagParseResult::ValuePosition& value : result.values) {
    seen.push_back(value.name + "@" + std::to_string(value.argument) + ":" + std::to_string(value.offset) + "=" +
                   args[value.argument].substr(value.offset));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"name@1:0=a", "token@2:7=b", "token@5:0=c", "name@6:6="}));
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
