#include "entry.hpp"

#include <span>
#include <utility>

#include "support/flag_set.hpp"

namespace orvane::entry {
namespace {

// Used in the generated usage when the kernel hands us no argument zero at
// all (execve with an empty argv), which a caller can do on purpose.
constexpr const char* kFallbackProgramName = "orvane-logging-agent";

// Our own usage text, printed when gateway or ou is missing. It leaves out
// the token and API key options (and their file forms) on purpose: they are
// for automation that knows them, not for someone reading the help; the
// generated usage and the manual page list them.
std::vector<std::string> usageText() {
  return {
      "Orvane Logging Agent v" + std::string(kVersion),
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
}

// The checks of a parsed command line that concern which options were given
// together, whatever their values; the message, or "" when there is none.
// They read as the parser's own messages do, since a command line that fails
// one is as malformed as one that fails to parse.
std::string conflictingOptions(const support::FlagParseResult& parsed, const std::string& token_file,
                               const std::string& secret_file) {
  const auto given = [&parsed](std::string_view name) {
    for (const support::FlagParseResult::ValuePosition& value : parsed.values) {
      if (value.name == name) return true;
    }
    return false;
  };
  // Two sources of one secret: whichever came last would win without a word,
  // and a wrapper that adds one to a command line holding the other means
  // something the deployer cannot guess.
  if (given("token") && given("token-file")) return "-token and -token-file both give the gateway token: give one";
  if (given("api-key-secret") && given("api-key-secret-file")) {
    return "-api-key-secret and -api-key-secret-file both give the API key secret: give one";
  }
  // An empty text is "not given" for every other option; for these it would
  // make a mistyped variable ("--token-file $TOKEN_FILE") deploy without the
  // credential, and so take the token away from a host that has one.
  for (const auto& [name, path] : {std::pair<const char*, const std::string&>{"token-file", token_file},
                                   std::pair<const char*, const std::string&>{"api-key-secret-file", secret_file}}) {
    if (given(name) && path.empty()) {
      return std::string("invalid value \"\" for flag -") + name + ": a file name, or - for standard input, is needed";
    }
  }
  if (token_file == "-" && secret_file == "-") {
    return "-token-file and -api-key-secret-file cannot both read standard input";
  }
  return "";
}

}  // namespace

Decision Decide(const std::vector<std::string>& argv, uid_t effective_uid) {
  installer::Config config;
  bool show_version = false;
  bool check_only = false;
  std::string token_file;
  std::string secret_file;

  support::FlagSet flags(argv.empty() ? kFallbackProgramName : argv.front());
  flags.Text("gateway", "Gateway IP address", config.Gateway);
  flags.Text("ou", "Organizational Unit (UUID)", config.OU);
  flags.Text("cluster-name", "Cluster name (optional)", config.ClusterName);
  flags.Text("token", "Gateway JWT token for OIDC authentication (from Keycloak)", config.GatewayToken);
  flags.Text("api-key-id", "API key client ID (exchanges for gateway token automatically)", config.APIKeyID);
  flags.Text("api-key-secret", "API key client secret", config.APIKeySecret);
  flags.Switch("version", "Show version", show_version);
  flags.Text("token-file", "File holding the gateway token (- for standard input), instead of -token", token_file);
  flags.Text("api-key-secret-file",
             "File holding the API key client secret (- for standard input), instead of -api-key-secret", secret_file);
  flags.Switch("check", "Check that a deployment could go ahead, changing nothing", check_only);

  Decision decision;
  std::span<const std::string> arguments(argv);
  if (!arguments.empty()) arguments = arguments.subspan(1);
  support::FlagParseResult parsed = flags.Parse(arguments);
  for (const support::FlagParseResult::ValuePosition& value : parsed.values) {
    if (value.name == "token" || value.name == "api-key-secret") {
      decision.secret_values.push_back({value.argument + 1, value.offset});  // argv[0] was not parsed
    }
  }
  if (parsed.outcome == support::FlagParseResult::Outcome::kParsed) {
    if (std::string conflict = conflictingOptions(parsed, token_file, secret_file); !conflict.empty()) {
      parsed.outcome = support::FlagParseResult::Outcome::kError;
      parsed.message = std::move(conflict);
    }
  }
  switch (parsed.outcome) {
    case support::FlagParseResult::Outcome::kParsed:
      break;
    case support::FlagParseResult::Outcome::kHelpRequested:
      decision.err_lines = flags.UsageLines();
      decision.status = 0;
      return decision;
    case support::FlagParseResult::Outcome::kError:
      decision.err_lines.push_back(parsed.message);
      for (std::string& line : flags.UsageLines()) decision.err_lines.push_back(std::move(line));
      decision.status = 2;
      return decision;
  }

  // The version and the usage text are answered for anyone: neither needs
  // root, and neither touches the host.
  if (show_version) {
    decision.out_lines.push_back("Orvane Logging Agent v" + std::string(kVersion));
    return decision;
  }
  if (config.Gateway.empty() || config.OU.empty()) {
    // A check answers whether a deployment could go ahead, and this one
    // would only print the usage text: status 0 would read as "yes".
    if (check_only) {
      decision.err_lines.push_back("[ERROR] --check needs --gateway and --ou: without them nothing would be deployed");
      decision.status = 1;
      return decision;
    }
    decision.out_lines = usageText();
    return decision;
  }
  if (effective_uid != 0) {
    decision.err_lines.push_back("[ERROR] Logging agent deployment requires root access. Please run with sudo.");
    decision.status = 1;
    return decision;
  }

  config.CollectorVersion = installer::kCollectorVersion;
  config.InstallDir = installer::kInstallDir;
  config.ConfigDir = installer::kConfigDir;
  decision.deploy = std::move(config);
  decision.check_only = check_only;
  if (!token_file.empty()) {
    decision.secret_files.push_back({"--token-file", token_file, SecretFile::Field::kGatewayToken});
  }
  if (!secret_file.empty()) {
    decision.secret_files.push_back({"--api-key-secret-file", secret_file, SecretFile::Field::kAPIKeySecret});
  }
  return decision;
}

}  // namespace orvane::entry
