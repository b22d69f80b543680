#include "config/generator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvane::config::GenerateOtelConfig;

std::string readTestData(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open test data " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string removeLine(std::string text, const std::string& line) {
  const std::string needle = line + "\n";
  size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing line: " << line;
  if (at != std::string::npos) text.erase(at, needle.size());
  return text;
}

struct GoldenCase {
  bool token_configured;
  const char* file;
};

class GeneratorGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(GeneratorGolden, MatchesGoldenDocumentByteForByte) {
  EXPECT_EQ(GenerateOtelConfig(GetParam().token_configured), readTestData(GetParam().file));
}

// Layout rules the collector's YAML loader and operators reading the file rely
// on: plain line feeds, no tabs, two-space nesting, no stray blanks, and the
// logs/process exporters line as the one final line.
TEST_P(GeneratorGolden, KeepsLayoutRules) {
  const std::string document = GenerateOtelConfig(GetParam().token_configured);
  EXPECT_EQ(document.find('\t'), std::string::npos);
  EXPECT_EQ(document.find('\r'), std::string::npos);
  ASSERT_GE(document.size(), 2u);
  EXPECT_EQ(document.back(), '\n');
  EXPECT_NE(document[document.size() - 2], '\n') << "more than one line feed at the end";
  const std::vector<std::string> lines = linesOf(document);
  EXPECT_EQ(lines.back(), "      exporters: [otlphttp]");
  EXPECT_EQ(lines[lines.size() - 4], "    logs/process:");
  EXPECT_EQ(lines.front(), "extensions:");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      EXPECT_TRUE(i > 0 && !lines[i - 1].empty()) << "two empty lines in a row at line " << i + 1;
      continue;
    }
    EXPECT_NE(line.back(), ' ') << "trailing blank on line " << i + 1;
    const size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << "odd indentation on line " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(BothFlags, GeneratorGolden,
                         testing::Values(GoldenCase{true, "otel-config-token.yaml"},
                                         GoldenCase{false, "otel-config-no-token.yaml"}),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           return info.param.token_configured ? "TokenConfigured" : "NoToken";
                         });

// With a token exactly three things change: the extension, the exporter's auth
// setting and the service's extension list. Taking those out of the token
// document must give the other one back, with nothing else moved.
TEST(GenerateOtelConfig, TokenChangesExactlyThreePlaces) {
  std::string with_token = GenerateOtelConfig(true);
  with_token = removeLine(with_token, "  bearertokenauth:");
  with_token = removeLine(with_token, "    token: \"${GATEWAY_TOKEN}\"");
  with_token = removeLine(with_token, "    auth:");
  with_token = removeLine(with_token, "      authenticator: bearertokenauth");
  const std::string list_with = "  extensions: [health_check, bearertokenauth]\n";
  const size_t at = with_token.find(list_with);
  ASSERT_NE(at, std::string::npos);
  with_token.replace(at, list_with.size(), "  extensions: [health_check]\n");
  EXPECT_EQ(with_token, GenerateOtelConfig(false));
}

TEST(GenerateOtelConfig, WithoutTokenNeverMentionsAuthentication) {
  const std::string document = GenerateOtelConfig(false);
  EXPECT_EQ(document.find("bearertokenauth"), std::string::npos);
  EXPECT_EQ(document.find("auth"), std::string::npos);
  EXPECT_EQ(document.find("GATEWAY_TOKEN"), std::string::npos);
}

// The auth setting belongs between the exporter's endpoint and its timeout.
TEST(GenerateOtelConfig, AuthSitsBetweenEndpointAndTimeout) {
  EXPECT_NE(GenerateOtelConfig(true).find("    endpoint: ${GATEWAY_OTLP_ENDPOINT}\n"
                                          "    auth:\n"
                                          "      authenticator: bearertokenauth\n"
                                          "    timeout: 30s\n"),
            std::string::npos);
}

// The scrape goes to the IPv4 loopback address, never to "localhost": where
// localhost also names ::1 and the metrics server's netcat listens on IPv4
// only, any local account could listen on [::1]:9999 and answer the scrape
// with a forged host identity.
TEST(GenerateOtelConfig, ScrapesTheMetricsServerOnIpv4Loopback) {
  for (const bool token_configured : {false, true}) {
    const std::string document = GenerateOtelConfig(token_configured);
    EXPECT_NE(document.find("        - targets: ['127.0.0.1:9999']\n"), std::string::npos);
    EXPECT_EQ(document.find("localhost"), std::string::npos);
  }
}

}  // namespace
