#include "installer/entity/entity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "installer/common/common.hpp"
#include "installer/configuration/environment_values.hpp"
#include "support/console.hpp"
#include "support/file_descriptor.hpp"
#include "support/text.hpp"

namespace orvane::installer {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isCanonicalForm(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!isHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Every accepted form is under 64 bytes; the bound leaves room for white
// space around it. A larger file is no ID of ours.
constexpr size_t kStateFileLimit = 4096;

// The state file sits in a directory that belongs to the service account, so
// whatever stands there is not trusted: a link is never followed and a FIFO
// or device is never read (opening one without O_NONBLOCK could block the
// run for good). Either counts as an unreadable state file. Nor is more than
// the bound read: a huge (or sparse) file would cost memory and time.
Result<std::string> readStateFile(const std::string& path) {
  TRY_ASSIGN(support::FileDescriptor file, support::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return std::unexpected(PathError("stat", path, errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(status.st_mode)) return Fail("read " + path + ": not a regular file");
  return support::ReadUpTo(file.Get(), kStateFileLimit + 1, path);
}

// Whether anything at all stands at the path, a dangling link included.
bool entryExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

Result<std::string> GetOrCreateEntityID() {
  if (entryExists(kEntityIDFile)) {
    TRY_ASSIGN(std::string stored, readEntityID(), "failed to read existing entity ID");
    // An ID the environment file cannot carry (the 38-character form allows
    // any character at either end, a quote or backslash too) would stop
    // every run at the configuration stage, so it is replaced like any other
    // invalid one.
    if (isValidUUID(stored) && UnreadableEnvironmentValueReason(stored) == nullptr) return stored;
    console::Out("Warning: Existing entity ID is invalid, generating new one");
  }
  TRY_ASSIGN(std::string id, generateEntityID(), "failed to generate entity ID");
  TRY(saveEntityID(id), "failed to save entity ID");
  return id;
}

Result<std::string> readEntityID() {
  TRY_ASSIGN(std::string content, readStateFile(kEntityIDFile));
  // Over the bound: returned cut, it can never pass the validity rule.
  if (content.size() > kStateFileLimit) return content;
  return std::string(support::TrimSpace(content));
}

bool isValidUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return isCanonicalForm(text);
    case 32:
      for (char c : text) {
        if (!isHexDigit(c)) return false;
      }
      return true;
    case 38:
      // Any one character on either side; braces are the usual case.
      return isCanonicalForm(text.substr(1, 36));
    case 45:
      return equalsIgnoringCase(text.substr(0, 9), "urn:uuid:") && isCanonicalForm(text.substr(9));
    default:
      return false;
  }
}

Result<std::string> generateEntityID() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + ErrnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0F]);
  }
  return id;
}

// The new file replaces whatever stands at the path rather than writing
// through it, and gets root as its owner on the descriptor itself: a chown by
// path would follow a link that the directory's owner put there.
Status saveEntityID(const std::string& id) {
  TRY(MakeDirectories(kDataDir, 0750), "failed to create directory");
  TRY(support::WriteFileAtomically(kEntityIDFile, id + "\n", 0640, 0, 0), "failed to write file");
  return {};
}

}  // namespace orvane::installer
