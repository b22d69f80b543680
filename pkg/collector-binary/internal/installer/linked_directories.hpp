#pragma once
// The install and configuration directories may be links: an administrator
// moves one to a larger disk and links it back. The deployer then writes the
// program, the scripts root runs and the token through the link, so the
// directory it leads to must be one only root can change; otherwise another
// account could swap what root runs or reads. The removal command follows
// exactly such links and no others.
#include <string>

#include "installer/common/run_config.hpp"
#include "support/error.hpp"

namespace orvane::installer {

// Nothing for a directory that does not exist yet or is a real directory;
// for a link, an error unless root made it and every directory from / to
// where it leads belongs to root and is writable by no one else.
Status CheckLinkedDirectory(const std::string& path);

// The same for the install and the configuration directory.
Status CheckLinkedDirectories(const Config& config);

}  // namespace orvane::installer
