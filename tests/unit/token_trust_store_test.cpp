#include "installer/token/token_trust_store.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installer/token/token_client.hpp"
#include "test_support.hpp"

namespace {

using orvane::installer::DefaultTrustStoreSearch;
using orvane::installer::FindTrustStore;
using orvane::installer::SetClientOption;
using orvane::installer::TrustStore;
using orvane::installer::TrustStoreSearch;
using orvane::testing_support::CaseName;
using orvane::testing_support::ScopedEnvironment;
using orvane::testing_support::ScratchDir;

// --- where the trust store is looked for ---------------------------------------
// Each case names, for a scratch directory, the entries that exist ("name" a
// file, "name/" a directory), the environment's two values, and the place
// expected ("file:NAME", "dir:NAME" or "file:NAME dir:NAME").

struct TrustCase {
  std::string label;
  std::vector<std::string> existing;
  std::string cert_file;  // SSL_CERT_FILE, relative to the scratch directory
  std::string cert_dir;   // SSL_CERT_DIR
  std::string expected;
};

class FindTrustStoreTest : public ::testing::TestWithParam<TrustCase> {};

std::string describe(const TrustStore& store, const ScratchDir& scratch) {
  const std::string root = scratch.path().string() + "/";
  auto relative = [&](const std::string& path) { return path.starts_with(root) ? path.substr(root.size()) : path; };
  std::vector<std::string> parts;
  if (!store.file.empty()) parts.push_back("file:" + relative(store.file));
  if (!store.directory.empty()) parts.push_back("dir:" + relative(store.directory));
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text.push_back(' ');
    text.append(part);
  }
  return text;
}

TEST_P(FindTrustStoreTest, Finds) {
  const TrustCase& c = GetParam();
  ScratchDir scratch;
  for (const std::string& entry : c.existing) {
    if (entry.ends_with("/")) {
      std::filesystem::create_directories(scratch / entry);
    } else {
      std::ofstream(scratch / entry) << "certificates\n";
    }
  }
  TrustStoreSearch search;
  search.cert_file_variable = c.cert_file.empty() ? "" : scratch / c.cert_file;
  search.cert_dir_variable = c.cert_dir.empty() ? "" : scratch / c.cert_dir;
  for (const char* name : {"debian.crt", "rhel.crt", "suse.pem", "rhel-extracted.pem", "alpine.pem"}) {
    search.bundle_files.push_back(scratch / name);
  }
  search.directory = scratch / "certs";
  const auto store = FindTrustStore(search);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(describe(*store, scratch), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindTrustStoreTest,
    ::testing::Values(
        // The first bundle with the hashed directory beside it, as OpenSSL's
        // own default: a CA installed only as a hashed link is trusted too.
        TrustCase{"first bundle wins, with the directory",
                  {"debian.crt", "rhel.crt", "certs/"},
                  "",
                  "",
                  "file:debian.crt dir:certs"},
        TrustCase{"RHEL bundle when Debian's is missing",
                  {"rhel.crt", "alpine.pem", "certs/"},
                  "",
                  "",
                  "file:rhel.crt dir:certs"},
        TrustCase{"SUSE bundle", {"suse.pem", "alpine.pem"}, "", "", "file:suse.pem"},
        TrustCase{"extracted RHEL bundle", {"rhel-extracted.pem", "alpine.pem"}, "", "", "file:rhel-extracted.pem"},
        TrustCase{"last bundle", {"alpine.pem", "certs/"}, "", "", "file:alpine.pem dir:certs"},
        TrustCase{"a file at the directory's path is no directory", {"alpine.pem", "certs"}, "", "", "file:alpine.pem"},
        TrustCase{"a directory at a bundle's path is no bundle", {"debian.crt/", "suse.pem"}, "", "", "file:suse.pem"},
        TrustCase{"directory when no bundle exists", {"certs/"}, "", "", "dir:certs"},
        // The administrator's choice stands, even where it does not exist:
        // libcurl then reports it, and nothing else is trusted instead.
        TrustCase{"SSL_CERT_FILE before every bundle", {"debian.crt", "mine.pem"}, "mine.pem", "", "file:mine.pem"},
        TrustCase{"SSL_CERT_FILE that does not exist", {"debian.crt"}, "missing.pem", "", "file:missing.pem"},
        TrustCase{"SSL_CERT_DIR alone", {"debian.crt", "hashed/"}, "", "hashed", "dir:hashed"},
        TrustCase{"both variables", {"mine.pem", "hashed/"}, "mine.pem", "hashed", "file:mine.pem dir:hashed"}),
    [](const auto& info) { return CaseName(info.param.label); });

TEST(FindTrustStore, NothingFoundNamesEveryPlaceLooked) {
  ScratchDir scratch;
  TrustStoreSearch search;
  search.bundle_files = {scratch / "a.crt", scratch / "b.pem"};
  search.directory = scratch / "certs";
  const auto store = FindTrustStore(search);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message(),
            "no trusted certificate authorities found: SSL_CERT_FILE and SSL_CERT_DIR are unset, and none of " +
                (scratch / "a.crt") + ", " + (scratch / "b.pem") + ", " + (scratch / "certs") + " exists");
}

// The places and their order as the manual page gives them.
TEST(DefaultTrustStoreSearch, DistributionPathsInOrderAndTheEnvironment) {
  ScopedEnvironment environment;
  environment.Set("SSL_CERT_FILE", std::nullopt);
  environment.Set("SSL_CERT_DIR", std::nullopt);
  TrustStoreSearch search = DefaultTrustStoreSearch();
  EXPECT_EQ(search.bundle_files,
            (std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                      "/etc/ssl/cert.pem"}));
  EXPECT_EQ(search.directory, "/etc/ssl/certs");
  EXPECT_EQ(search.cert_file_variable, "");
  EXPECT_EQ(search.cert_dir_variable, "");

  environment.Set("SSL_CERT_FILE", "/srv/ca.pem");
  environment.Set("SSL_CERT_DIR", "/srv/hashed");
  search = DefaultTrustStoreSearch();
  EXPECT_EQ(search.cert_file_variable, "/srv/ca.pem");
  EXPECT_EQ(search.cert_dir_variable, "/srv/hashed");
}

// --- every libcurl option is checked --------------------------------------------

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

TEST(SetClientOption, AnOptionTheClientRefusesNamesTheOption) {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  ASSERT_NE(handle, nullptr);
  // This libcurl speaks HTTP and HTTPS only: a redirect to any other
  // protocol is a value it refuses.
  const auto refused = SET_CLIENT_OPTION(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https,gopher");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), std::string("failed to set up the HTTPS client: CURLOPT_REDIR_PROTOCOLS_STR: ") +
                                           curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
  // A count libcurl does not take.
  const auto negative = SET_CLIENT_OPTION(handle.get(), CURLOPT_MAXREDIRS, -2L);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), std::string("failed to set up the HTTPS client: CURLOPT_MAXREDIRS: ") +
                                            curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
  // And the values the exchange uses are taken.
  EXPECT_TRUE(SET_CLIENT_OPTION(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https").has_value());
  EXPECT_TRUE(SET_CLIENT_OPTION(handle.get(), CURLOPT_MAXREDIRS, 10L).has_value());
}

}  // namespace
