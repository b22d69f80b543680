/*
 * Checks how a command line and a user id are turned into a decision: lines for stdout and stderr,
 * an exit status and, when a deployment should go ahead, a filled record. Two tables drive most of
 * the tests, one for command lines that stop and one for those that deploy, and both go through a
 * helper that puts a fixed program name in front of the arguments. The tests at the end call the
 * function directly, because they look at the program name itself, at secrets read from files or
 * at where secrets stand among the arguments. Expected texts are compared line by line, so a
 * change of wording in the program must be made here too.
 */
#include "cmd/orvane-logging-agent/entry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using orvane::testing_support::CaseName;

using orvane::entry::Decide;
using orvane::entry::Decision;
using Lines = std::vector<std::string>;

// The user id is passed in as a plain argument, so root cases run without the test process being
// root.
constexpr uid_t kRoot = 0;
// Stands for an ordinary user. The table also tries uid 1, so that a low but nonzero id is seen to
// be refused as well.
constexpr uid_t kUser = 1000;
// Argument zero for the tables. The first line of generatedUsage() spells out the same text, so
// the two must change together.
constexpr const char* kProgram = "./orvane-logging-agent";

// The usage derived from the registered options, expected on stderr for help and after a malformed
// command line. Options stand in name order with one dash, and a text option is followed by the
// word string while a switch such as -check has none. Each help text sits on its own line behind
// four spaces and a tab. A new option needs its two lines here at its sorted place. The list is
// built on the first call, and later calls share it.
const Lines& generatedUsage() {
  static const Lines lines{
      "Usage of ./orvane-logging-agent:",
      "  -api-key-id string",
      "    \tAPI key client ID (exchanges for gateway token automatically)",
      "  -api-key-secret string",
      "    \tAPI key client secret",
      "  -api-key-secret-file string",
      "    \tFile holding the API key client secret (- for standard input), instead of -api-key-secret",
      "  -check",
      "    \tCheck that a deployment could go ahead, changing nothing",
      "  -cluster-name string",
      "    \tCluster name (optional)",
      "  -gateway string",
      "    \tGateway IP address",
      "  -ou string",
      "    \tOrganizational Unit (UUID)",
      "  -token string",
      "    \tGateway JWT token for OIDC authentication (from Keycloak)",
      "  -token-file string",
      "    \tFile holding the gateway token (- for standard input), instead of -token",
      "  -version",
      "    \tShow version",
  };
  return lines;
}

// The usage text expected on stdout when the gateway or the unit is missing. It is not derived
// from the option list: it shows two dashes and leaves out the token and API key options, so a new
// option does not appear here by itself. Empty strings are blank lines and count in the
// comparison.
const Lines& usageText() {
  static const Lines lines{
      "Orvane Logging Agent v1.0.0",
      "",
      "Deploys the Linux logging agent as a systemd service (journald & system logs).",
      "",
      "Usage: sudo orvane-logging-agent --gateway <ip> --ou <uuid> [options]",
      "",
      "Required:",
      "  --gateway string       Gateway collector IP address",
      "  --ou string            Organizational unit (UUID)",
      "",
      "Optional:",
      "  --cluster-name string  Cluster/host group name (optional)",
      "  --check                Check that a deployment could go ahead; change nothing",
      "  --version              Show version",
      "",
      "Requires root/sudo access.",
  };
  return lines;
}

// Builds the stderr of a malformed command line: the message comes first, then the 21 lines of the
// generated usage, 22 in all. The usage is copied in, so the shared list stays as it is.
Lines withUsage(const std::string& message) {
  Lines lines{message};
  lines.insert(lines.end(), generatedUsage().begin(), generatedUsage().end());
  return lines;
}

// Takes the arguments by value because it inserts the program name at the front. Case tables can
// therefore list only what follows the program name, as argv[1] onwards would hold it.
Decision decide(Lines args, uid_t uid) {
  args.insert(args.begin(), kProgram);
  return Decide(args, uid);
}

// The same words open usageText(), so a new version number has to be changed in both places.
const Lines kVersionLine{"Orvane Logging Agent v1.0.0"};
// Expected on stderr with status 1, for a deployment and for a check alike.
const Lines kNotRoot{"[ERROR] Logging agent deployment requires root access. Please run with sudo."};

// Command lines that end without a deployment: what is printed where, and the status.
struct StopCase {
  // Names the case in failure messages and, through CaseName, in the test's own name. Google Test
  // wants such names unique within the suite, so no two labels may end up the same.
  const char* label;
  // Without the program name, which decide() adds.
  Lines args;
  uid_t uid;
  Lines out;
  Lines err;
  // 0 for version, help and the usage text, 1 for a refused deployment or check, 2 for a malformed
  // command line.
  int status;
};

// Google Test finds this by argument-dependent lookup, so it has to stay in the namespace of
// StopCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class EntryStops : public testing::TestWithParam<StopCase> {};

// Compares both streams in full, so a line printed on the wrong one fails twice: it is missing
// here and unexpected there. The last check matters most for the root cases, where nothing else
// would keep a deployment from starting.
TEST_P(EntryStops, PrintsAndExits) {
  const StopCase& c = GetParam();
  const Decision d = decide(c.args, c.uid);
  EXPECT_EQ(d.out_lines, c.out) << c.label;
  EXPECT_EQ(d.err_lines, c.err) << c.label;
  EXPECT_EQ(d.status, c.status) << c.label;
  EXPECT_FALSE(d.deploy.has_value()) << c.label;
}

// Together the cases fix which rule wins. Parsing goes from left to right and stops at the first
// help option or error, so "-h --bogus" gives help with status 0 and "--bogus -h" gives an error
// with status 2. Secrets given twice are refused next, even beside --version. Then comes the
// version, then the missing gateway or unit, and last the user check: "--ou o" as root still gets
// the usage text, while a complete line from uid 1000 gets the root error.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, EntryStops,
    testing::Values(
        // Version comes before the required options and the user check.
        StopCase{"version alone, ordinary user", {"--version"}, kUser, kVersionLine, {}, 0},
        StopCase{"version with everything", {"-gateway", "g", "-ou", "o", "-version"}, kUser, kVersionLine, {}, 0},
        StopCase{"version=true", {"--version=true"}, kUser, kVersionLine, {}, 0},
        StopCase{
            "a switch takes no argument: false ends processing", {"--version", "false"}, kUser, kVersionLine, {}, 0},
        StopCase{"version then off", {"--version", "--version=F"}, kUser, usageText(), {}, 0},
        // Missing gateway or ou: our usage text on stdout, status 0, for anyone.
        StopCase{"no arguments", {}, kUser, usageText(), {}, 0},
        StopCase{"no gateway", {"--ou", "o"}, kRoot, usageText(), {}, 0},
        StopCase{"no ou", {"--gateway", "g"}, kRoot, usageText(), {}, 0},
        StopCase{"empty value counts as missing", {"--gateway=", "--ou", "y"}, kRoot, usageText(), {}, 0},
        StopCase{"--ou becomes the gateway, y ends processing", {"--gateway", "--ou", "y"}, kRoot, usageText(), {}, 0},
        StopCase{"a leading word ends processing", {"extra", "--gateway", "x", "--ou", "y"}, kRoot, usageText(), {}, 0},
        StopCase{"-h after a word is ignored", {"extra", "-h"}, kUser, usageText(), {}, 0},
        StopCase{"-- ends processing", {"--", "--gateway", "x", "--ou", "y"}, kRoot, usageText(), {}, 0},
        StopCase{"version=false with an incomplete line", {"--version=false", "--ou", "y"}, kUser, usageText(), {}, 0},
        // Help: only the generated usage, on stderr, status 0, for anyone.
        StopCase{"-h", {"-h"}, kUser, {}, generatedUsage(), 0},
        StopCase{"-help", {"-help"}, kUser, {}, generatedUsage(), 0},
        StopCase{"--h", {"--h"}, kUser, {}, generatedUsage(), 0},
        StopCase{"--help", {"--help"}, kUser, {}, generatedUsage(), 0},
        StopCase{"--help=x", {"--help=x"}, kUser, {}, generatedUsage(), 0},
        StopCase{"help before a bad option wins", {"-h", "--bogus"}, kUser, {}, generatedUsage(), 0},
        StopCase{"help ahead of a complete root line",
                 {"--gateway", "g", "--ou", "o", "-h"},
                 kRoot,
                 {},
                 generatedUsage(),
                 0},
        // Malformed command lines: message and generated usage on stderr, status 2.
        StopCase{"undefined option", {"--bogus"}, kUser, {}, withUsage("flag provided but not defined: -bogus"), 2},
        StopCase{"bad option before help",
                 {"--bogus", "-h"},
                 kUser,
                 {},
                 withUsage("flag provided but not defined: -bogus"),
                 2},
        StopCase{"malformed beats version",
                 {"--version", "--bogus"},
                 kUser,
                 {},
                 withUsage("flag provided but not defined: -bogus"),
                 2},
        StopCase{"token last",
                 {"--gateway", "g", "--ou", "o", "--token"},
                 kRoot,
                 {},
                 withUsage("flag needs an argument: -token"),
                 2},
        StopCase{"three dashes", {"---gateway", "g"}, kRoot, {}, withUsage("bad flag syntax: ---gateway"), 2},
        StopCase{"empty name", {"-=x"}, kRoot, {}, withUsage("bad flag syntax: -=x"), 2},
        StopCase{"bad boolean",
                 {"--version=yes"},
                 kUser,
                 {},
                 withUsage(R"(invalid boolean value "yes" for -version: parse error)"),
                 2},
        StopCase{"bad boolean quoted",
                 {"--version=a\"b\n"},
                 kUser,
                 {},
                 withUsage(R"(invalid boolean value "a\"b\n" for -version: parse error)"),
                 2},
        // A secret given twice, or a file option without a file: malformed.
        StopCase{"token and token file",
                 {"--gateway", "g", "--ou", "o", "--token", "t", "--token-file", "/root/t"},
                 kRoot,
                 {},
                 withUsage("-token and -token-file both give the gateway token: give one"),
                 2},
        StopCase{"an empty token counts as given beside the file",
                 {"--gateway", "g", "--ou", "o", "--token-file=/root/t", "--token="},
                 kRoot,
                 {},
                 withUsage("-token and -token-file both give the gateway token: give one"),
                 2},
        StopCase{"secret and secret file, even with --version",
                 {"--version", "--api-key-secret-file", "-", "-api-key-secret=s"},
                 kUser,
                 {},
                 withUsage("-api-key-secret and -api-key-secret-file both give the API key secret: give one"),
                 2},
        StopCase{"a token file named by an empty text",
                 {"--gateway", "g", "--ou", "o", "--token-file="},
                 kRoot,
                 {},
                 withUsage(R"(invalid value "" for flag -token-file: a file name, or - for standard input, is needed)"),
                 2},
        StopCase{
            "the last secret file value is empty",
            {"--gateway", "g", "--ou", "o", "--api-key-id", "i", "--api-key-secret-file", "/s", "--api-key-secret-file",
             ""},
            kRoot,
            {},
            withUsage(
                R"(invalid value "" for flag -api-key-secret-file: a file name, or - for standard input, is needed)"),
            2},
        StopCase{"both secrets from standard input",
                 {"--gateway", "g", "--ou", "o", "--token-file", "-", "--api-key-id", "i", "--api-key-secret-file=-"},
                 kRoot,
                 {},
                 withUsage("-token-file and -api-key-secret-file cannot both read standard input"),
                 2},
        // A check answers for root only, and needs what a deployment needs.
        StopCase{"check without ou",
                 {"--check", "--gateway", "g"},
                 kRoot,
                 {},
                 {"[ERROR] --check needs --gateway and --ou: without them nothing would be deployed"},
                 1},
        StopCase{"check, ordinary user", {"--check", "--gateway", "g", "--ou", "o"}, kUser, {}, kNotRoot, 1},
        StopCase{"version before check", {"--check", "--version"}, kUser, kVersionLine, {}, 0},
        // A complete command line from an ordinary user.
        StopCase{"not root", {"--gateway", "g", "--ou", "o"}, kUser, {}, kNotRoot, 1},
        StopCase{"not root, uid 1", {"--gateway", "g", "--ou", "o"}, 1, {}, kNotRoot, 1}),
    [](const testing::TestParamInfo<StopCase>& info) { return CaseName(info.param.label); });

// Command lines that go on to deploy: the record handed to the installer.
struct DeployCase {
  // Serves the failure message and the test name, as in StopCase, and must be unique in this
  // suite.
  const char* label;
  Lines args;
  // The whole record, including the fixed version and directories that no option sets.
  orvane::installer::Config expected;
};

// Needed for this type separately, since Google Test picks the printer by parameter type.
void PrintTo(const DeployCase& c, std::ostream* os) { *os << c.label; }

// Builds an expected record from the values a command line can set. Options left out default to
// empty text, which is what the program is expected to hand over for them.
orvane::installer::Config record(std::string gateway, std::string ou, std::string cluster = "", std::string token = "",
                                 std::string key_id = "", std::string key_secret = "") {
  // The list fills the record by position: three values from the command line, three fixed ones,
  // then the three credentials. A field moved or added in the record's type would shift these
  // values into the wrong places.
  return {std::move(gateway), std::move(ou),         std::move(cluster),
          "0.113.0",          "/opt/otel-collector", "/etc/otel-collector",
          std::move(token),   std::move(key_id),     std::move(key_secret)};
}

class EntryDeploys : public testing::TestWithParam<DeployCase> {};

// Runs as root, because the same command lines from another user end in the root error without a
// record. The fields are compared one by one, so a failure names the field that differs.
TEST_P(EntryDeploys, FillsTheRecord) {
  const DeployCase& c = GetParam();
  const Decision d = decide(c.args, kRoot);
  EXPECT_TRUE(d.out_lines.empty()) << c.label;
  EXPECT_TRUE(d.err_lines.empty()) << c.label;
  // The record must not be dereferenced when it is absent, so the case is reported as failed and
  // left here.
  if (!d.deploy) {
    ADD_FAILURE() << c.label << ": no deployment";
    return;
  }
  const orvane::installer::Config& got = *d.deploy;
  const orvane::installer::Config& want = c.expected;
  EXPECT_EQ(got.Gateway, want.Gateway) << c.label;
  EXPECT_EQ(got.OU, want.OU) << c.label;
  EXPECT_EQ(got.ClusterName, want.ClusterName) << c.label;
  EXPECT_EQ(got.CollectorVersion, want.CollectorVersion) << c.label;
  EXPECT_EQ(got.InstallDir, want.InstallDir) << c.label;
  EXPECT_EQ(got.ConfigDir, want.ConfigDir) << c.label;
  EXPECT_EQ(got.GatewayToken, want.GatewayToken) << c.label;
  EXPECT_EQ(got.APIKeyID, want.APIKeyID) << c.label;
  EXPECT_EQ(got.APIKeySecret, want.APIKeySecret) << c.label;
}

// Shows how repeated and odd options end up in the record. In "--version --version=0 --gateway g
// --ou o" the switch is turned on and then off, so the final value is off and the deployment goes
// ahead. In "--gateway -h --ou o" the text option takes the next argument as its value, so the
// gateway becomes "-h" and no help is printed. After "extra" or "--" nothing is parsed, so the
// later --bogus is no error.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, EntryDeploys,
    testing::Values(
        DeployCase{"double dashes", {"--gateway", "10.0.0.1:4318", "--ou", "o"}, record("10.0.0.1:4318", "o")},
        DeployCase{"single dashes and =", {"-gateway=x", "-ou", "y"}, record("x", "y")},
        DeployCase{"every option",
                   {"--gateway=g", "--ou=o", "--cluster-name", "c", "--token", "t", "--api-key-id", "i",
                    "--api-key-secret", "s"},
                   record("g", "o", "c", "t", "i", "s")},
        DeployCase{"ou is not validated", {"--gateway", "g", "--ou", "not a uuid"}, record("g", "not a uuid")},
        DeployCase{"last value wins", {"--gateway", "a", "--gateway", "b", "--ou", "o"}, record("b", "o")},
        DeployCase{"a text option takes -h as its value", {"--gateway", "-h", "--ou", "o"}, record("-h", "o")},
        DeployCase{
            "version=false is as if absent", {"--version=false", "--gateway", "g", "--ou", "o"}, record("g", "o")},
        DeployCase{
            "version on then off", {"--version", "--version=0", "--gateway", "g", "--ou", "o"}, record("g", "o")},
        DeployCase{"trailing words are ignored", {"--gateway", "g", "--ou", "o", "extra", "--bogus"}, record("g", "o")},
        DeployCase{"-- then anything", {"--gateway", "g", "--ou", "o", "--", "--version"}, record("g", "o")}),
    [](const testing::TestParamInfo<DeployCase>& info) { return CaseName(info.param.label); });

// Calls Decide directly, since decide() would put its own program name in front. The full path
// must appear as given, not shortened to its last part.
TEST(Entry, GeneratedUsageNamesTheProgramAsInvoked) {
  const Decision d = Decide({"/usr/local/sbin/agent", "-h"}, kUser);
  // front() on an empty vector is undefined, so the test has to stop here if nothing was printed.
  ASSERT_FALSE(d.err_lines.empty());
  EXPECT_EQ(d.err_lines.front(), "Usage of /usr/local/sbin/agent:");
}

// An entirely empty list is treated like a command line without options: usage text on stdout and
// status 0. The helper decide() cannot produce this case, as it adds a program name.
TEST(Entry, EmptyArgvStillWorks) {
  // execve may pass no argument zero at all; the decision must not read past it.
  const Decision usage = Decide({}, kUser);
  EXPECT_EQ(usage.out_lines, usageText());
  EXPECT_EQ(usage.status, 0);
}

}  // namespace

// The decision only names secret files: each entry holds the option, the path and the record field
// that its content belongs to. No file is opened here, so /root/secret need not exist.
TEST(Entry, SecretFilesAreReadLaterInCommandLineOrderAndCheckOnlyIsPassedOn) {
  using orvane::entry::SecretFile;
  // The secret file is given before the token file on purpose, so the expected order below cannot
  // come from the command line. The "-" for standard input is passed on as it stands.
  const Decision files = Decide({kProgram, "--api-key-secret-file=/root/secret", "--gateway", "g", "-ou", "o",
                                 "--token-file", "-", "--api-key-id", "i"},
                                kRoot);
  ASSERT_TRUE(files.deploy);
  EXPECT_FALSE(files.check_only);
  // The token first, whatever the order on the command line: the order of
  // reading is fixed, so a failure reads the same for the same options.
  EXPECT_EQ(files.secret_files,
            (std::vector<SecretFile>{{"--token-file", "-", SecretFile::Field::kGatewayToken},
                                     {"--api-key-secret-file", "/root/secret", SecretFile::Field::kAPIKeySecret}}));
  // A file's name is no secret: nothing of it is wiped from the command line.
  EXPECT_TRUE(files.secret_values.empty());
  // With file options the credentials in the record are still empty at this point.
  EXPECT_TRUE(files.deploy->GatewayToken.empty());
  EXPECT_TRUE(files.deploy->APIKeySecret.empty());

  // A check yields the same kind of record as a deployment and differs by the flag alone. The
  // token is given directly here, so it lands in the record and there is no file to read.
  const Decision check = Decide({kProgram, "--gateway", "g", "--ou", "o", "--check", "--token", "t"}, kRoot);
  ASSERT_TRUE(check.deploy);
  EXPECT_TRUE(check.check_only);
  EXPECT_TRUE(check.secret_files.empty());
  EXPECT_EQ(check.deploy->GatewayToken, "t");
  EXPECT_TRUE(check.out_lines.empty());
  EXPECT_TRUE(check.err_lines.empty());
}

// A position is the argument's index, counting the program name as 0, and the offset of the value
// inside that argument.
TEST(Entry, FindsTheSecretValuesInEveryOptionForm) {
  const Decision decision = Decide({kProgram, "--token", "t1", "-api-key-secret=s1", "--gateway", "g", "-ou", "o",
                                    "-token=", "--api-key-secret", "s2", "--cluster-name=c"},
                                   kRoot);
  ASSERT_TRUE(decision.deploy);
  // The value t1 is argument 2 from offset 0, and s1 follows the 16 characters of
  // "-api-key-secret=" in argument 3. Values replaced by a later option are listed too, since they
  // still stand on the command line. The empty "-token=" gives offset 7, the end of that argument.
  // The gateway, unit and cluster name are no secrets and do not appear.
  EXPECT_EQ(decision.secret_values, (std::vector<orvane::entry::SecretValue>{{2, 0}, {3, 16}, {8, 7}, {10, 0}}));
}
