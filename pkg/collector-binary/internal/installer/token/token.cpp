#include "installer/token/token.hpp"

#include <curl/curl.h>

#include <mutex>

#include "installer/common/run_config.hpp"
#include "installer/token/token_client.hpp"
#include "installer/token/token_proxy.hpp"
#include "installer/token/token_request.hpp"
#include "installer/token/token_response.hpp"
#include "installer/token/token_trust_store.hpp"
#include "support/console.hpp"
#include "support/interrupt.hpp"

namespace orvane::installer {
namespace {

using Clock = std::chrono::steady_clock;

std::string describeDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

// One transfer, redirects included, as libcurl's callbacks see it.
struct Transfer {
  enum class Phase { kConnecting, kHandshaking, kRequestSent };

  explicit Transfer(const ExchangeLimits& phase_limits) : limits(phase_limits) {}
  void Enter(Phase next) {
    phase = next;
    phase_start = Clock::now();
  }

  CURL* handle = nullptr;
  ExchangeLimits limits;
  Phase phase = Phase::kConnecting;
  Clock::time_point phase_start = Clock::now();
  std::string timeout_reason;   // why onProgress stopped the transfer
  bool answer_started = false;  // the final answer's headers are in: a failure now is a read failure
  bool body_too_large = false;
  std::string body;
};

// libcurl has a single limit for setting up a connection
// (CURLOPT_CONNECTTIMEOUT covers name resolution, connect, any proxy
// handshake and TLS together), so the two phases are timed here. libcurl
// calls this about once a second while a connection is set up.
int onProgress(void* data, curl_off_t /*unused*/, curl_off_t /*unused*/, curl_off_t /*unused*/, curl_off_t /*unused*/) {
  Transfer& transfer = *static_cast<Transfer*>(data);
  if (const int signal_number = support::Interrupted()) {
    transfer.timeout_reason = support::InterruptedError(signal_number).Message();
    return 1;
  }
  const Clock::duration elapsed = Clock::now() - transfer.phase_start;
  if (transfer.phase == Transfer::Phase::kConnecting && elapsed > transfer.limits.connect) {
    transfer.timeout_reason = "connection not established within " + describeDuration(transfer.limits.connect);
    return 1;
  }
  if (transfer.phase == Transfer::Phase::kHandshaking && elapsed > transfer.limits.handshake) {
    transfer.timeout_reason = "TLS handshake timeout after " + describeDuration(transfer.limits.handshake);
    return 1;
  }
  return 0;
}

// libcurl calls this as the TLS handshake with the gateway begins, that is
// once the TCP connection and any proxy tunnel (HTTP CONNECT, SOCKS4 or
// SOCKS5) stand: the one moment every kind of proxy shares. With an https://
// proxy it also runs before the proxy's own handshake; the clock then
// restarts for the gateway's.
CURLcode onTlsStart(CURL* /*unused*/, void* /*unused*/, void* data) {
  static_cast<Transfer*>(data)->Enter(Transfer::Phase::kHandshaking);
  return CURLE_OK;
}

// Called once the connection is ready (TLS included) and a request is about
// to go out, also on a reused connection.
int onRequestReady(void* data, char* /*unused*/, char* /*unused*/, int /*unused*/, int /*unused*/) {
  static_cast<Transfer*>(data)->Enter(Transfer::Phase::kRequestSent);
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* line, size_t size, size_t count, void* data) {
  Transfer& transfer = *static_cast<Transfer*>(data);
  const std::string_view text(line, size * count);
  if (text != "\r\n" && text != "\n") return size * count;
  long status = 0;
  (void)curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_header* location = nullptr;
  if (status >= 300 && status < 400 &&
      curl_easy_header(transfer.handle, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    // libcurl follows this one; the next request sets up its connection
    // under its own limits.
    transfer.Enter(Transfer::Phase::kConnecting);
  } else if (status >= 200) {  // not an interim 1xx answer
    transfer.answer_started = true;
  }
  return size * count;
}

size_t onBody(char* chunk, size_t size, size_t count, void* data) {
  Transfer& transfer = *static_cast<Transfer*>(data);
  const size_t length = size * count;
  if (transfer.body.size() + length > kMaxTokenResponseBytes) {
    transfer.body_too_large = true;
    return 0;  // anything short of the length makes libcurl stop the transfer
  }
  transfer.body.append(chunk, length);
  return length;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
};

Status initializeCurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Fail(curl_easy_strerror(result));
  return {};
}

// Everything but the URL, the body and the callbacks' state.
Status setFixedOptions(CURL* handle, curl_slist* headers, const ProxySettings& proxy, const TrustStore& trust) {
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_HTTPHEADER, headers));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_PROTOCOLS_STR, "https"));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  // The same trust store for the gateway and for an https:// proxy. This
  // libcurl has no built-in default, so nothing else is trusted.
  if (!trust.file.empty()) {
    TRY(SET_CLIENT_OPTION(handle, CURLOPT_CAINFO, trust.file.c_str()));
    TRY(SET_CLIENT_OPTION(handle, CURLOPT_PROXY_CAINFO, trust.file.c_str()));
  }
  if (!trust.directory.empty()) {
    TRY(SET_CLIENT_OPTION(handle, CURLOPT_CAPATH, trust.directory.c_str()));
    TRY(SET_CLIENT_OPTION(handle, CURLOPT_PROXY_CAPATH, trust.directory.c_str()));
  }
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_ACCEPT_ENCODING, "gzip"));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_NOSIGNAL, 1L));
  // Redirects: libcurl's own rules are ours. 307 and 308 repeat the POST
  // with its body; 301, 302 and 303 turn it into a GET without one
  // (CURLOPT_POSTREDIR left at 0). Only https may be followed, so a gateway
  // cannot have the API key sent in clear text.
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_FOLLOWLOCATION, 1L));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_MAXREDIRS, 10L));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  // "" for CURLOPT_PROXY means a direct connection, whatever the environment
  // holds; libcurl decides for each request whether NOPROXY exempts its host.
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_PROXY, proxy.proxy.c_str()));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // The answer itself may take as long as the gateway needs.
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_TIMEOUT, 0L));
  return {};
}

// The URL, the body and the callbacks with their state.
Status setTransferOptions(CURL* handle, const std::string& url, const std::string& request_body, char* error_text,
                          const ExchangeLimits& limits, Transfer& transfer) {
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_URL, url.c_str()));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size())));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_POSTFIELDS, request_body.data()));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_ERRORBUFFER, error_text));
  // A backstop for the two phase limits that onProgress keeps.
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>((limits.connect + limits.handshake).count())));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_NOPROGRESS, 0L));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_XFERINFOFUNCTION, onProgress));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_XFERINFODATA, &transfer));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_SSL_CTX_FUNCTION, onTlsStart));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_SSL_CTX_DATA, &transfer));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_PREREQFUNCTION, onRequestReady));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_PREREQDATA, &transfer));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_HEADERFUNCTION, onHeader));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_HEADERDATA, &transfer));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_WRITEFUNCTION, onBody));
  TRY(SET_CLIENT_OPTION(handle, CURLOPT_WRITEDATA, &transfer));
  return {};
}

struct Response {
  long status = 0;
  std::string body;
};

Result<Response> exchange(const std::string& url, const std::string& request_body, const ExchangeLimits& limits) {
  const std::string failure = "token exchange request failed: Post \"" + url + "\"";
  TRY(initializeCurl(), failure);
  // The callbacks' state outlives the handle, whose clean-up may still
  // call back.
  Transfer transfer(limits);
  const ProxySettings proxy = ProxySettingsFromEnvironment();
  TRY_ASSIGN(const TrustStore trust, FindTrustStore(DefaultTrustStoreSearch()), failure);
  char error_text[CURL_ERROR_SIZE] = {};
  EasyHandle easy;
  if (easy.handle == nullptr) return Fail(failure + ": cannot create an HTTP client");
  CURL* const handle = easy.handle;
  transfer.handle = handle;
  easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  TRY(setFixedOptions(handle, easy.headers, proxy, trust), failure);
  TRY(setTransferOptions(handle, url, request_body, error_text, limits, transfer), failure);

  transfer.Enter(Transfer::Phase::kConnecting);
  const CURLcode result = curl_easy_perform(handle);
  if (transfer.body_too_large) {
    return Fail("failed to read token response: response body exceeds " + std::to_string(kMaxTokenResponseBytes) +
                " bytes");
  }
  if (result != CURLE_OK) {
    const std::string cause = !transfer.timeout_reason.empty() ? transfer.timeout_reason
                              : error_text[0] != '\0'          ? std::string(error_text)
                                                               : std::string(curl_easy_strerror(result));
    if (transfer.answer_started) return Fail("failed to read token response: " + cause);
    return Fail(failure + ": " + cause);
  }
  long status = 0;
  if (const CURLcode info = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status); info != CURLE_OK) {
    return Fail("failed to read token response: status code: " + std::string(curl_easy_strerror(info)));
  }
  return Response{status, std::move(transfer.body)};
}

}  // namespace

Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                      const std::string& client_secret, const ExchangeLimits& limits) {
  const std::string url = "https://" + gateway + std::string(kTokenPath);
  TRY_ASSIGN(const Response response, exchange(url, EncodeTokenRequest(client_id, client_secret), limits));
  if (response.status != 200) {
    // The body is outside text: shown escaped, cut short and without the
    // secret, which a gateway or proxy echoing the request would hold.
    return Fail("token exchange returned " + std::to_string(response.status) + ": " +
                ShowOutsideText(response.body, client_secret));
  }
  TRY_ASSIGN(std::string token, DecodeTokenResponse(response.body), "failed to parse token response");
  if (token.empty()) return Fail("token exchange returned empty token");
  return token;
}

Status Config::CheckCredentials() const {
  // A secret alone used to deploy without a token and without a word; an ID
  // alone was sent with an empty secret and came back as a 401 that names no
  // option. An empty secret is no secret: no gateway issues a token for one.
  if (!APIKeySecret.empty() && APIKeyID.empty()) {
    return Fail("an API key secret is given without --api-key-id: give the key's client ID with --api-key-id");
  }
  if (!APIKeyID.empty() && APIKeySecret.empty()) {
    return Fail("--api-key-id is given without its secret: give it with --api-key-secret-file (or --api-key-secret)");
  }
  return {};
}

// The run's token: the exchange is the one stage that can make one.
Status Config::ResolveGatewayToken() {
  // A token given on the command line wins; an API key alone is exchanged.
  if (APIKeyID.empty() || !GatewayToken.empty()) return {};
  console::Out("Exchanging API key for gateway token...");
  TRY_ASSIGN(GatewayToken, FetchGatewayToken(Gateway, APIKeyID, APIKeySecret), "failed to exchange API key for token");
  console::Out("Gateway token obtained successfully");
  return {};
}

}  // namespace orvane::installer
