/*
 * Gives the host an identifier that later runs find again in a state file. GetOrCreateEntityID
 * drives the rest: a stored value is read, trimmed and checked, and returned if it passes;
 * otherwise a random UUID is generated, written to the file and only then returned. That file is
 * the only state the functions share.
 */
#include "installer/entity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "installer/common.hpp"
#include "support/console.hpp"
#include "support/text.hpp"

namespace orvane::installer {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hyphens at 8, 13, 18 and 23 split the 32 hex digits 8-4-4-4-12. The version and variant digits
// are not checked.
bool IsCanonicalForm(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!IsHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is kept first.
      int saved = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, saved));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<std::string> GetOrCreateEntityID() {
  if (FileExists(kEntityIDFile)) {
    Result<std::string> stored = readEntityID();
    // A file that cannot be read ends the call instead of giving the host a new identity. Readable
    // but invalid content, an empty file included, is replaced below.
    if (!stored) return Fail("failed to read existing entity ID", stored.error());
    if (isValidUUID(*stored)) return stored;
    console::Out("Warning: Existing entity ID is invalid, generating new one");
  }
  Result<std::string> id = generateEntityID();
  if (!id) return Fail("failed to generate entity ID", id.error());
  if (Status saved = saveEntityID(*id); !saved) return Fail("failed to save entity ID", saved.error());
  return id;
}

Result<std::string> readEntityID() {
  Result<std::string> content = ReadWholeFile(kEntityIDFile);
  if (!content) return content;
  return std::string(support::TrimSpace(*content));
}

bool isValidUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return IsCanonicalForm(text);
    case 32:
      for (char c : text) {
        if (!IsHexDigit(c)) return false;
      }
      return true;
    case 38:
      // Any one character on either side; braces are the usual case.
      return IsCanonicalForm(text.substr(1, 36));
    case 45:
      // The prefix's 9 characters and the 36 of the canonical form make 45.
      return EqualsIgnoringCase(text.substr(0, 9), "urn:uuid:") && IsCanonicalForm(text.substr(9));
    default:
      return false;
  }
}

Result<std::string> generateEntityID() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so each pass continues at the
  // first unfilled byte.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + ErrnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  // Only the high four bits change: 0xAB becomes 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // At two digits a byte, hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18
    // and 23, as IsCanonicalForm requires.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

Status saveEntityID(const std::string& id) {
  if (Status made = MakeDirectories(kDataDir, 0750); !made) return Fail("failed to create directory", made.error());
  // readEntityID trims the line feed off again.
  if (Status written = WriteFile(kEntityIDFile, id + "\n", 0640); !written) {
    return Fail("failed to write file", written.error());
  }
  CommandResult owned = RunCommand("chown", {"root:root", kEntityIDFile});
  // The ID is already written by now, so a failed chown only warns and the save still succeeds.
  if (!owned.status) {
    console::Out("Warning: failed to set ownership on entity ID file: " + owned.status.error().Message());
  }
  return {};
}

}  // namespace orvane::installer
