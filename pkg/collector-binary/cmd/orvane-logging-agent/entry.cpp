#include "entry.hpp"

#include <span>

#include "support/flag_set.hpp"

namespace orvane::entry {
namespace {

// Used in the generated usage when the kernel hands us no argument zero at
// all (execve with an empty argv), which a caller can do on purpose.
constexpr const char* kFallbackProgramName = "orvane-logging-agent";

// Our own usage text, printed when gateway or ou is missing. It leaves out
// the token and API key options on purpose: they are for automation that
// knows them, not for someone reading the help.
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
      "  --version              Show version",
      "",
      "Requires root/sudo access.",
  };
}

}  // namespace

Decision Decide(const std::vector<std::string>& argv, uid_t effective_uid) {
  installer::Config config;
  bool show_version = false;

  support::FlagSet flags(argv.empty() ? kFallbackProgramName : argv.front());
  flags.Text("gateway", "Gateway IP address", config.Gateway);
  flags.Text("ou", "Organizational Unit (UUID)", config.OU);
  flags.Text("cluster-name", "Cluster name (optional)", config.ClusterName);
  flags.Text("token", "Gateway JWT token for OIDC authentication (from Keycloak)", config.GatewayToken);
  flags.Text("api-key-id", "API key client ID (exchanges for gateway token automatically)", config.APIKeyID);
  flags.Text("api-key-secret", "API key client secret", config.APIKeySecret);
  flags.Switch("version", "Show version", show_version);

  Decision decision;
  std::span<const std::string> arguments(argv);
  if (!arguments.empty()) arguments = arguments.subspan(1);
  const support::FlagParseResult parsed = flags.Parse(arguments);
  for (const support::FlagParseResult::ValuePosition& value : parsed.values) {
    if (value.name == "token" || value.name == "api-key-secret") {
      decision.secret_values.push_back({value.argument + 1, value.offset});  // argv[0] was not parsed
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
  return decision;
}

}  // namespace orvane::entry
