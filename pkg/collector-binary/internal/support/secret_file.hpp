#pragma once
// A secret handed over in a file or on standard input instead of on a
// command line, where every account on the host could read it in ps for as
// long as any process (sudo's own copy included) holds it.
//
// The file is one line, as `echo "$TOKEN" >file`, a vault's "-field" output
// or Ansible's `stdin:` leave it: the value is its content without one
// trailing line feed. Anything that cannot be one value (a second line, a
// carriage return, a NUL byte, nothing at all, more than any credential
// holds) is refused rather than cut, as a cut secret fails only later, at
// the gateway, with no hint of why.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::support {

// More than any token or API key secret; a bound so that a wrong path (a log,
// a device) cannot make the deployer read without end.
inline constexpr size_t kMaxSecretBytes = size_t{64} << 10;

// The value a secret file's content stands for, or why it stands for none.
// `name` says where the content came from ("standard input", the quoted
// path), for the message.
Result<std::string> SecretFromContent(std::string_view content, std::string_view name);

// Reads the secret at `path`, "-" meaning standard input. A file must be
// root's alone: a regular file owned by root, with no permission bits for
// group or others, not a symbolic link itself, in a directory that passes the
// path rule (CheckTrustedPath: every directory and link on the way root's and
// writable by no other account). Anything else is refused naming the path
// and its owner, since another account that can change the file or the way
// to it decides the credential root deploys, and one that can read it has
// the credential. Ctrl-C or SIGTERM while standard
// input is read ends the read with the interruption as the error.
Result<std::string> ReadSecret(const std::string& path);

}  // namespace orvane::support
