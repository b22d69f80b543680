#include "installer/token.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvane::testing_support::ScopedEnvironment;

using orvane::installer::DecodeTokenResponse;
using orvane::installer::EncodeTokenRequest;
using orvane::installer::ExchangeLimits;
using orvane::installer::FetchGatewayToken;
using orvane::installer::ProxyEnvironment;
using orvane::installer::ProxyEnvironmentFromProcess;
using orvane::installer::ProxyFor;

using orvane::testing_support::CaseName;

// --- request body --------------------------------------------------------------

struct EncodeCase {
  std::string label;
  std::string clientID;
  std::string clientSecret;
  std::string body;
};

class EncodeTokenRequestTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTokenRequestTest, Encodes) {
  EXPECT_EQ(EncodeTokenRequest(GetParam().clientID, GetParam().clientSecret), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeTokenRequestTest,
    testing::Values(
        EncodeCase{"ascii", "id-1", "s3cr3t", R"({"client_id":"id-1","client_secret":"s3cr3t"})"},
        EncodeCase{"empty", "", "", R"({"client_id":"","client_secret":""})"},
        EncodeCase{"html", "<a>&", "x", R"({"client_id":"\u003ca\u003e\u0026","client_secret":"x"})"},
        EncodeCase{"quotes and backslashes", "a\"b\\c/", "\\\\", R"({"client_id":"a\"b\\c/","client_secret":"\\\\"})"},
        EncodeCase{"short control escapes", "\b\f\n\r\t", "", R"({"client_id":"\b\f\n\r\t","client_secret":""})"},
        EncodeCase{"other control characters", std::string("a\0b\x01\x1f\x7f", 6), "",
                   "{\"client_id\":\"a\\u0000b\\u0001\\u001f\x7f\",\"client_secret\":\"\"}"},
        EncodeCase{"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "",
                   R"({"client_id":"\u2028x\u2029","client_secret":""})"},
        EncodeCase{"multi-byte characters stay raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "",
                   "{\"client_id\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\",\"client_secret\":\"\"}"},
        EncodeCase{"invalid bytes", "\xFF" "a\x80", "\xC3", R"({"client_id":"\ufffda\ufffd","client_secret":"\ufffd"})"},
        EncodeCase{"truncated sequence, one replacement per byte", "\xE2\x82x", "",
                   R"({"client_id":"\ufffd\ufffdx","client_secret":""})"},
        EncodeCase{"overlong form", "\xC0\xAF", "", R"({"client_id":"\ufffd\ufffd","client_secret":""})"},
        EncodeCase{"encoded surrogate", "\xED\xA0\x80", "", R"({"client_id":"\ufffd\ufffd\ufffd","client_secret":""})"},
        EncodeCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", "",
                   R"({"client_id":"\ufffd\ufffd\ufffd\ufffd","client_secret":""})"},
        EncodeCase{"highest code point", "\xF4\x8F\xBF\xBF", "", "{\"client_id\":\"\xF4\x8F\xBF\xBF\",\"client_secret\":\"\"}"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return CaseName(info.param.label); });

// --- response body -------------------------------------------------------------

struct DecodeCase {
  std::string label;
  std::string body;
  std::optional<std::string> token;  // nullopt: an error whose message is `error`
  std::string error = "";
};

class DecodeTokenResponseTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTokenResponseTest, Decodes) {
  const DecodeCase& c = GetParam();
  const orvane::Result<std::string> decoded = DecodeTokenResponse(c.body);
  if (c.token) {
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, *c.token);
  } else {
    ASSERT_FALSE(decoded.has_value()) << "token: " << *decoded;
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kUnexpectedEnd = "unexpected end of JSON input";

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTokenResponseTest,
    testing::Values(
        DecodeCase{"plain", R"({"token":"abc.def"})", "abc.def"},
        DecodeCase{"capitalised", R"({"Token":"t1"})", "t1"},
        DecodeCase{"upper case", R"({"TOKEN":"t2"})", "t2"},
        DecodeCase{"mixed case", R"({"tOkEn":"t3"})", "t3"},
        DecodeCase{"kelvin sign folds to k", "{\"to\xE2\x84\xAA" "en\":\"t4\"}", "t4"},
        DecodeCase{"escaped name", R"({"\u0074oken":"t5"})", "t5"},
        DecodeCase{"similar names ignored", R"({"tokens":"a","toke":"b","token ":"c","_token":"d"})", ""},
        DecodeCase{"last occurrence wins", R"({"token":"first","Token":"second"})", "second"},
        DecodeCase{"later null leaves the token", R"({"token":"kept","token":null})", "kept"},
        DecodeCase{"null member", R"({"token":null})", ""},
        DecodeCase{"null document", "null", ""},
        DecodeCase{"missing member", R"({"expires_in":3600})", ""},
        DecodeCase{"empty object", "{}", ""},
        DecodeCase{"empty token", R"({"token":""})", ""},
        DecodeCase{"opaque token kept as is", R"({"token":"  a b  "})", "  a b  "},
        DecodeCase{"other members of any type",
                   R"({"a":[1,{"b":null,"token":5}],"n":-0.5e+3,"t":true,"f":false,"o":{},"token":"x","big":1e400})",
                   "x"},
        DecodeCase{"surrounding white space", " \t\r\n{ \"token\" : \"w\" }\n\t\r ", "w"},
        DecodeCase{"escapes", R"({"token":"q\"b\\s\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
                   "q\"b\\s/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"unpaired surrogate escapes replaced", R"({"token":"\ud800x\udc00\ud800\u0041"})",
                   kFFFD + "x" + kFFFD + kFFFD + "A"},
        DecodeCase{"invalid UTF-8 in a string replaced", "{\"token\":\"a\xFF" "b\xE2\x82\"}", "a" + kFFFD + "b" + kFFFD + kFFFD},
        DecodeCase{"deepest nesting allowed", "{\"a\":" + nestedArrays(9999) + ",\"token\":\"deep\"}", "deep"},
        // Errors: wrong types.
        DecodeCase{"number token", R"({"token":5})", std::nullopt, "token is a JSON number, not a string"},
        DecodeCase{"boolean token", R"({"token":true})", std::nullopt, "token is a JSON boolean, not a string"},
        DecodeCase{"array token", R"({"token":["a"]})", std::nullopt, "token is a JSON array, not a string"},
        DecodeCase{"object token", R"({"token":{"v":"a"}})", std::nullopt, "token is a JSON object, not a string"},
        DecodeCase{"wrong type before a string", R"({"token":1,"token":"a"})", std::nullopt,
                   "token is a JSON number, not a string"},
        DecodeCase{"array document", R"([{"token":"a"}])", std::nullopt, "the response is a JSON array, not an object"},
        DecodeCase{"string document", R"("token")", std::nullopt, "the response is a JSON string, not an object"},
        DecodeCase{"number document", "42", std::nullopt, "the response is a JSON number, not an object"},
        DecodeCase{"boolean document", "false", std::nullopt, "the response is a JSON boolean, not an object"},
        // Errors: malformed text. Syntax is reported even when a type is also wrong.
        DecodeCase{"empty body", "", std::nullopt, kUnexpectedEnd},
        DecodeCase{"white space only", " \n", std::nullopt, kUnexpectedEnd},
        DecodeCase{"truncated", R"({"token":"a")", std::nullopt, kUnexpectedEnd},
        DecodeCase{"trailing text", R"({"token":"a"} x)", std::nullopt, "invalid character 'x' after top-level value"},
        DecodeCase{"second document", R"({"token":"a"}{})", std::nullopt, "invalid character '{' after top-level value"},
        DecodeCase{"trailing NUL", std::string("{\"token\":\"a\"}\0", 14), std::nullopt,
                   "invalid character '\\x00' after top-level value"},
        DecodeCase{"byte-order mark", "\xEF\xBB\xBF{\"token\":\"a\"}", std::nullopt,
                   "invalid character '\\xef' looking for beginning of value"},
        DecodeCase{"html page", "<html><body>Bad Gateway</body></html>", std::nullopt,
                   "invalid character '<' looking for beginning of value"},
        DecodeCase{"wrong type and bad syntax", R"([1,])", std::nullopt, "invalid character ']' looking for beginning of value"},
        DecodeCase{"trailing comma in object", R"({"token":"a",})", std::nullopt,
                   "invalid character '}' looking for beginning of object key string"},
        DecodeCase{"unquoted key", R"({token:"a"})", std::nullopt,
                   "invalid character 't' looking for beginning of object key string"},
        DecodeCase{"missing colon", R"({"token" "a"})", std::nullopt, "invalid character '\"' after object key"},
        DecodeCase{"missing comma", R"({"a":1 "token":"b"})", std::nullopt,
                   "invalid character '\"' after object key:value pair"},
        DecodeCase{"raw line feed in string", "{\"token\":\"a\nb\"}", std::nullopt, "invalid character '\\n' in string literal"},
        DecodeCase{"unknown escape", R"({"token":"\x"})", std::nullopt, "invalid character 'x' in string escape code"},
        DecodeCase{"short unicode escape", R"({"token":"\u12g4"})", std::nullopt,
                   "invalid character 'g' in \\u hexadecimal character escape"},
        DecodeCase{"invalid UTF-8 outside strings", "{\"token\":\"a\"\xFF}", std::nullopt,
                   "invalid character '\\xff' after object key:value pair"},
        DecodeCase{"leading zero", R"({"n":01})", std::nullopt, "invalid character '1' after object key:value pair"},
        DecodeCase{"leading plus", R"({"n":+1})", std::nullopt, "invalid character '+' looking for beginning of value"},
        DecodeCase{"bare minus", R"({"n":-})", std::nullopt, "invalid character '}' in numeric literal"},
        DecodeCase{"no digit after point", R"({"n":1.})", std::nullopt,
                   "invalid character '}' after decimal point in numeric literal"},
        DecodeCase{"no exponent digits", R"({"n":1e+})", std::nullopt, "invalid character '}' in exponent of numeric literal"},
        DecodeCase{"bad literal", R"({"token":nul})", std::nullopt, "invalid character '}' in literal null (expecting 'l')"},
        DecodeCase{"single quotes", R"({'token':'a'})", std::nullopt,
                   "invalid character '\\'' looking for beginning of object key string"},
        DecodeCase{"too deep", "{\"a\":" + nestedArrays(10000) + "}", std::nullopt, "exceeded max depth"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return CaseName(info.param.label); });

// --- proxy choice --------------------------------------------------------------

struct ProxyCase {
  std::string label;
  std::string noProxy;
  std::string host;
  std::string port;
  bool proxied;
};

class ProxyForTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, Chooses) {
  const ProxyCase& c = GetParam();
  const ProxyEnvironment environment{"http://proxy.test:3128", c.noProxy};
  EXPECT_EQ(ProxyFor(environment, c.host, c.port), c.proxied ? "http://proxy.test:3128" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyForTest,
    testing::Values(ProxyCase{"remote host", "", "gateway.example.com", "443", true},
                    ProxyCase{"localhost", "", "localhost", "443", false},
                    ProxyCase{"localhost any case", "", "LocalHost", "443", false},
                    ProxyCase{"loopback v4", "", "127.0.0.1", "443", false},
                    ProxyCase{"loopback v4 range", "", "127.9.8.7", "19443", false},
                    ProxyCase{"loopback v6", "", "::1", "443", false},
                    ProxyCase{"loopback v4 mapped", "", "::ffff:127.0.0.1", "443", false},
                    ProxyCase{"private address is not loopback", "", "10.0.0.1", "443", true},
                    ProxyCase{"subdomain of localhost is not localhost", "", "a.localhost", "443", true},
                    ProxyCase{"star", "*", "gateway.example.com", "443", false},
                    ProxyCase{"domain itself", "example.com", "example.com", "443", false},
                    ProxyCase{"domain covers subdomains", "example.com", "gw.example.com", "443", false},
                    ProxyCase{"domain is not a text suffix", "example.com", "badexample.com", "443", true},
                    ProxyCase{"leading dot: subdomains only", ".example.com", "example.com", "443", true},
                    ProxyCase{"leading dot subdomain", ".example.com", "gw.example.com", "443", false},
                    ProxyCase{"wildcard: subdomains only", "*.example.com", "example.com", "443", true},
                    ProxyCase{"wildcard subdomain", "*.example.com", "a.b.example.com", "443", false},
                    ProxyCase{"list with blanks and case", " other.test , Example.COM ", "gw.example.com", "443", false},
                    ProxyCase{"empty entries skipped", ",,", "gw.example.com", "443", true},
                    ProxyCase{"domain with matching port", "gw.test:8443", "gw.test", "8443", false},
                    ProxyCase{"domain with other port", "gw.test:8443", "gw.test", "443", true},
                    ProxyCase{"address", "192.0.2.7", "192.0.2.7", "443", false},
                    ProxyCase{"other address", "192.0.2.7", "192.0.2.8", "443", true},
                    ProxyCase{"address with port", "192.0.2.7:443", "192.0.2.7", "443", false},
                    ProxyCase{"v6 address with port", "[2001:db8::1]:443", "2001:db8::1", "443", false},
                    ProxyCase{"v4 range", "10.0.0.0/8", "10.20.30.40", "443", false},
                    ProxyCase{"outside v4 range", "10.0.0.0/8", "11.0.0.1", "443", true},
                    ProxyCase{"v6 range", "fd00::/8", "fd12::1", "443", false},
                    ProxyCase{"range does not match names", "10.0.0.0/8", "ten.example", "443", true}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return CaseName(info.param.label); });

TEST(ProxyFor, NothingConfiguredMeansDirect) {
  EXPECT_EQ(ProxyFor(ProxyEnvironment{"", ""}, "gateway.example.com", "443"), "");
}

TEST(ProxyEnvironmentFromProcess, UpperCaseFirstLowerCaseWhenEmpty) {
  ScopedEnvironment environment;
  environment.Set("HTTPS_PROXY", "http://upper:1");
  environment.Set("https_proxy", "http://lower:2");
  environment.Set("NO_PROXY", "");
  environment.Set("no_proxy", "lower.test");
  environment.Set("ALL_PROXY", "http://all:3");
  environment.Set("all_proxy", "http://all:3");
  ProxyEnvironment read = ProxyEnvironmentFromProcess();
  EXPECT_EQ(read.httpsProxy, "http://upper:1");
  EXPECT_EQ(read.noProxy, "lower.test");

  environment.Set("HTTPS_PROXY", "");
  environment.Set("NO_PROXY", "upper.test");
  read = ProxyEnvironmentFromProcess();
  EXPECT_EQ(read.httpsProxy, "http://lower:2");
  EXPECT_EQ(read.noProxy, "upper.test");

  // ALL_PROXY is not a source of the HTTPS proxy.
  environment.Set("https_proxy", std::nullopt);
  EXPECT_EQ(ProxyEnvironmentFromProcess().httpsProxy, "");
}

// --- connection set-up limits ------------------------------------------------

// A TCP listener on 127.0.0.1 that never accepts: the kernel still completes
// connections into its queue until the queue is full.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot create a socket";
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot set up a listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  // Fills the accept queue so that further connection attempts get no answer.
  void FillQueue() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
      ADD_FAILURE() << "cannot create a socket";
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot fill the queue";
    clients_.push_back(client);
  }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string Gateway() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string tokenURL(const std::string& gateway) {
  return "https://" + gateway + std::string(orvane::installer::kTokenPath);
}

TEST(FetchGatewayToken, ConnectLimit) {
  Listener listener(0);
  listener.FillQueue();
  const auto start = steady_clock::now();
  const auto token = FetchGatewayToken(listener.Gateway(), "id", "secret", ExchangeLimits{milliseconds(1000), milliseconds(1000)});
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "token exchange request failed: Post \"" + tokenURL(listener.Gateway()) +
                                         "\": connection not established within 1s");
  EXPECT_GE(steady_clock::now() - start, milliseconds(1000));
}

// The handshake gets its own clock once the connection stands: a limit of 1 s
// for connecting must not cut a handshake that may take 2 s.
TEST(FetchGatewayToken, HandshakeLimitStartsAfterConnect) {
  Listener listener(8);  // connects at once, never speaks TLS
  const auto start = steady_clock::now();
  const auto token = FetchGatewayToken(listener.Gateway(), "id", "secret", ExchangeLimits{milliseconds(1000), milliseconds(2000)});
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "token exchange request failed: Post \"" + tokenURL(listener.Gateway()) +
                                         "\": TLS handshake timeout after 2s");
  EXPECT_GE(steady_clock::now() - start, milliseconds(2000));
}

// HTTP/2 is offered in the TLS handshake, with HTTP/1.1 as the fallback.
TEST(FetchGatewayToken, OffersHTTP2ThroughALPN) {
  Listener listener(8);
  std::string clientHello;
  std::thread server([&] {
    const int connection = listener.Accept();
    char buffer[4096];
    const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
    if (received > 0) clientHello.assign(buffer, static_cast<std::size_t>(received));
    ::close(connection);
  });
  const auto token = FetchGatewayToken(listener.Gateway(), "id", "secret");
  server.join();
  EXPECT_FALSE(token.has_value());
  EXPECT_NE(clientHello.find(std::string("\x02h2\x08http/1.1", 12)), std::string::npos);
}

TEST(FetchGatewayToken, RefusedConnectionIsARequestFailure) {
  std::string gateway;
  {
    Listener closed(1);
    gateway = closed.Gateway();
  }
  const auto token = FetchGatewayToken(gateway, "id", "secret");
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with("token exchange request failed: Post \"" + tokenURL(gateway) + "\": "))
      << token.error().Message();
}

TEST(FetchGatewayToken, MalformedGatewayIsARequestFailure) {
  const auto token = FetchGatewayToken("bad host", "id", "secret");
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with("token exchange request failed: ")) << token.error().Message();
}

}  // namespace
