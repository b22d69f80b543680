#include "installer/token/token_trust_store.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace orvane::installer {
namespace {

bool isFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

TrustStoreSearch DefaultTrustStoreSearch() {
  TrustStoreSearch search;
  search.cert_file_variable = environmentValue("SSL_CERT_FILE");
  search.cert_dir_variable = environmentValue("SSL_CERT_DIR");
  for (const std::string_view file : kTrustBundleFiles) search.bundle_files.emplace_back(file);
  search.directory = std::string(kTrustDirectory);
  return search;
}

Result<TrustStore> FindTrustStore(const TrustStoreSearch& search) {
  // An administrator who sets either variable has chosen the trust store;
  // falling back to the system's when that choice does not exist would
  // trust what was meant to be replaced. libcurl reports a missing file or
  // directory when it loads them.
  if (!search.cert_file_variable.empty() || !search.cert_dir_variable.empty()) {
    return TrustStore{search.cert_file_variable, search.cert_dir_variable};
  }
  // As OpenSSL's own default does: the bundle and the hashed directory
  // together. A CA that an administrator installed as a hashed link in
  // /etc/ssl/certs (c_rehash, or a distribution's tool that only links) is
  // trusted by the host's curl, and must be by the exchange too.
  TrustStore store;
  for (const std::string& file : search.bundle_files) {
    if (isFile(file)) {
      store.file = file;
      break;
    }
  }
  if (!search.directory.empty() && isDirectory(search.directory)) store.directory = search.directory;
  if (!store.file.empty() || !store.directory.empty()) return store;
  std::string looked = "SSL_CERT_FILE and SSL_CERT_DIR are unset, and none of";
  for (const std::string& file : search.bundle_files) looked += " " + file + ",";
  looked += " " + search.directory + " exists";
  return Fail("no trusted certificate authorities found: " + looked);
}

}  // namespace orvane::installer
