#include "installer/download/collector_digests.hpp"

#include <vector>

namespace orvane::installer {

std::string CollectorArchiveName(std::string_view version, std::string_view architecture) {
  std::string name = "otelcol-contrib_";
  name += version;
  name += "_linux_";
  name += architecture;
  name += ".tar.gz";
  return name;
}

namespace {

// The architectures whose linux archive of a version the table trusts, in
// the table's order.
std::vector<std::string_view> trustedArchitectures(std::string_view table, std::string_view version) {
  // An archive's name is stem + architecture + suffix: the name with no
  // architecture gives both, whatever the name's form.
  const std::string_view suffix = ".tar.gz";
  std::string stem = CollectorArchiveName(version, "");
  stem.resize(stem.size() - suffix.size());
  std::vector<std::string_view> architectures;
  digests_detail::ForEachLine(table, [&](std::size_t, std::string_view line) {
    if (digests_detail::IsIgnored(line) || !digests_detail::EntryProblem(line).empty()) return true;
    const std::string_view name = line.substr(kSha256HexLength + 2);
    if (name.size() > stem.size() + suffix.size() && name.starts_with(stem) && name.ends_with(suffix)) {
      architectures.push_back(name.substr(stem.size(), name.size() - stem.size() - suffix.size()));
    }
    return true;
  });
  return architectures;
}

}  // namespace

Result<std::string> ExpectedCollectorDigest(std::string_view table, std::string_view version,
                                            std::string_view architecture) {
  const std::string archive = CollectorArchiveName(version, architecture);
  std::optional<DigestLine> entry = FindDigest(table, archive);
  if (entry) return std::string(entry->digest);

  const std::string how = " (a maintainer adds it with dev/update-digests " + std::string(version) + " and rebuilds)";
  // A release is often trusted for one architecture before the other's
  // digest is known. Say so: what this host needs is a build of this
  // deployer whose table has its architecture, not another collector.
  const std::vector<std::string_view> others = trustedArchitectures(table, version);
  if (!others.empty()) {
    std::string listed;
    for (const std::string_view other : others) listed += (listed.empty() ? "" : ", ") + std::string(other);
    return Fail("no trusted digest for " + archive + ": this build trusts collector " + std::string(version) + " for " +
                listed + " only; the digest for " + std::string(architecture) + " is missing from this build" + how);
  }
  return Fail("no trusted digest for " + archive + " in this build's digest table" + how);
}

}  // namespace orvane::installer
