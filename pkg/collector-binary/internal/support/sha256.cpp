#include "support/sha256.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "support/file_descriptor.hpp"

namespace orvane::support {

namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Large enough that the read(2) calls cost little next to the hashing, small
// enough to live on the stack.
constexpr std::size_t kChunkSize = std::size_t{128} * 1024;

// The deployer carries its own OpenSSL. Its first digest would otherwise
// read the configuration file at the path compiled into that OpenSSL, which
// on another distribution belongs to another OpenSSL and may name provider
// modules this static program must not load. The built-in providers are all
// it needs. (libcurl is built to skip the file too.)
Result<std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>> newSha256() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return Fail("sha256: cannot initialise OpenSSL");
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise the digest");
  }
  return context;
}

Result<std::string> finishSha256(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 ||
      static_cast<std::size_t>(length) * 2 != kSha256HexLength) {
    return Fail("sha256: cannot finish the digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kSha256HexLength);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

Result<std::string> FileSha256Hex(const std::string& path) {
  TRY_ASSIGN(const FileDescriptor file, OpenFile(path, O_RDONLY));
  return DescriptorSha256Hex(file.Get(), path);
}

Result<std::string> DescriptorSha256Hex(int fd, std::string_view name) {
  // The file is read once, front to back; tell the kernel so it can read
  // ahead and need not keep the pages.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  TRY_ASSIGN(const auto context, newSha256());
  std::array<unsigned char, kChunkSize> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", name, errno));
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1) {
      return Fail("sha256: cannot update the digest");
    }
  }
  return finishSha256(context.get());
}

Result<std::string> TextSha256Hex(std::string_view text) {
  TRY_ASSIGN(const auto context, newSha256());
  if (EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1) return Fail("sha256: cannot update the digest");
  return finishSha256(context.get());
}

}  // namespace orvane::support
