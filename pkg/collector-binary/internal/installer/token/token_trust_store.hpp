#pragma once
// Where the token exchange finds the certificate authorities it trusts.
//
// The deployer carries its own OpenSSL, whose built-in default paths would
// name one distribution's layout, so the places are decided here: the
// environment's SSL_CERT_FILE and SSL_CERT_DIR when either is set (the
// variables OpenSSL itself honours), otherwise the first of the
// distributions' bundle files that exists together with the hashed directory
// /etc/ssl/certs, as OpenSSL's own default pairs its file and directory.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace orvane::installer {

// In the order they are tried.
inline constexpr std::array<std::string_view, 5> kTrustBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL family, Fedora
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL family
    "/etc/ssl/cert.pem",                                  // Alpine and others
};
inline constexpr std::string_view kTrustDirectory = "/etc/ssl/certs";

// What libcurl is given: a bundle file, a hashed directory, or both. An
// empty member is not set.
struct TrustStore {
  std::string file;
  std::string directory;
};

// The places to look: the environment's two values (empty when unset) and
// the candidates in order. A parameter so the order can be tested on
// scratch files; the exchange passes the lists above.
struct TrustStoreSearch {
  std::string cert_file_variable;
  std::string cert_dir_variable;
  std::vector<std::string> bundle_files;
  std::string directory;
};

TrustStoreSearch DefaultTrustStoreSearch();

// The first place that applies, or an error naming every place looked at.
Result<TrustStore> FindTrustStore(const TrustStoreSearch& search);

}  // namespace orvane::installer
