#pragma once
// The SHA-256 of a file, of what a descriptor reads, or of bytes in memory, as
// 64 lower-case hex digits: what sha256sum prints and checksums files hold.
// Files are read in fixed-size chunks, so memory use does not depend on their
// size.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::support {

inline constexpr std::size_t kSha256HexLength = 64;

// SHA-256 of a file's bytes.
Result<std::string> FileSha256Hex(const std::string& path);
// The same for what an open descriptor reads from where it stands to its end;
// `name` stands for it in a read error.
Result<std::string> DescriptorSha256Hex(int fd, std::string_view name);
// The same for bytes in memory.
Result<std::string> TextSha256Hex(std::string_view text);

}  // namespace orvane::support
