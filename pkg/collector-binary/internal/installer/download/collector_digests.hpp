#pragma once
// The table of trusted collector archive digests.
//
// The table is a release checksums file as sha256sum writes it: per line 64
// lower-case hex digits, two blanks and the archive's file name. Lines that
// start with "#" and empty lines are ignored; anything else is malformed. The
// parser is constexpr so that release_settings.cpp can reject a malformed
// table when the program is built rather than when an administrator runs it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/sha256.hpp"

namespace orvane::installer {

using support::kSha256HexLength;

// One line of a checksums table: its digest and the file name it belongs to.
struct DigestLine {
  std::string_view digest;
  std::string_view archive;
};

// The outcome of checking a whole table: `line` (1-based) and `reason` name
// the first malformed line when `ok` is false.
struct DigestTableCheck {
  bool ok = true;
  std::size_t line = 0;
  std::string_view reason;
};

namespace digests_detail {

constexpr bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Blanks, control characters and DEL: none belongs in an archive name, and a
// trailing carriage return is far more likely an editor accident than a name.
constexpr bool IsNameCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7f;
}

// Calls visit(line_number, line) for every line of text; a final line without
// a line feed still counts. Stops early when visit returns false.
// (Plain index loops: with UBSan, g++ 12 cannot evaluate string_view::find in
// a constant expression.)
template <typename Visit>
constexpr void ForEachLine(std::string_view text, Visit visit) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    ++number;
    if (!visit(number, text.substr(start, end - start))) return;
    start = end + 1;
  }
}

// Empty when the line is an entry; otherwise why it is not one.
constexpr std::string_view EntryProblem(std::string_view line) {
  if (line.size() < kSha256HexLength) return "expected 64 lower-case hex digits, two blanks and a file name";
  for (std::size_t i = 0; i < kSha256HexLength; ++i) {
    if (!IsLowerHex(line[i])) return "the digest is not 64 lower-case hex digits";
  }
  const std::string_view rest = line.substr(kSha256HexLength);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] != ' ') return "the digest must be followed by exactly two blanks";
  const std::string_view name = rest.substr(2);
  if (name.empty()) return "the file name is missing";
  for (char c : name) {
    if (!IsNameCharacter(c)) return "the file name holds a blank or control character";
  }
  return {};
}

constexpr bool IsIgnored(std::string_view line) { return line.empty() || line.front() == '#'; }

}  // namespace digests_detail

constexpr DigestTableCheck CheckDigestTable(std::string_view text) {
  DigestTableCheck check;
  digests_detail::ForEachLine(text, [&](std::size_t number, std::string_view line) {
    if (digests_detail::IsIgnored(line)) return true;
    if (std::string_view problem = digests_detail::EntryProblem(line); !problem.empty()) {
      check = {false, number, problem};
      return false;
    }
    // Two lines for one archive would leave the trusted digest to the order
    // of the lines; refuse the table instead.
    const std::string_view name = line.substr(kSha256HexLength + 2);
    bool duplicate = false;
    digests_detail::ForEachLine(text, [&](std::size_t earlier_number, std::string_view earlier) {
      if (earlier_number >= number) return false;
      if (!digests_detail::IsIgnored(earlier) && earlier.substr(kSha256HexLength + 2) == name) duplicate = true;
      return !duplicate;
    });
    if (duplicate) {
      check = {false, number, "a second entry for the same file name"};
      return false;
    }
    return true;
  });
  return check;
}

// The entry for a file name in a well-formed table, if there is one.
constexpr std::optional<DigestLine> FindDigest(std::string_view table, std::string_view archive) {
  std::optional<DigestLine> found;
  digests_detail::ForEachLine(table, [&](std::size_t, std::string_view line) {
    if (digests_detail::IsIgnored(line) || !digests_detail::EntryProblem(line).empty()) return true;
    if (line.substr(kSha256HexLength + 2) != archive) return true;
    found = DigestLine{line.substr(0, kSha256HexLength), line.substr(kSha256HexLength + 2)};
    return false;
  });
  return found;
}

// "otelcol-contrib_<version>_linux_<architecture>.tar.gz", the release's own
// name for the archive.
std::string CollectorArchiveName(std::string_view version, std::string_view architecture);

// The trusted digest of the collector archive for a version and architecture,
// or an error that names the missing entry and how a maintainer adds it (and,
// when the table trusts the version for other architectures only, that the
// digest for this architecture is what the build lacks).
Result<std::string> ExpectedCollectorDigest(std::string_view table, std::string_view version,
                                            std::string_view architecture);

}  // namespace orvane::installer
