#include "installer/token.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "support/utf8.hpp"

namespace orvane::installer {
namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// --- request body ------------------------------------------------------------

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters, and the three characters that could end a
          // script or start markup if the body ever lands inside an HTML page.
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = support::ValidUtf8Length(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    // U+2028 and U+2029 end a line in JavaScript source.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

// --- response body -----------------------------------------------------------

// Whether a decoded member name is "token" without regard to case. Simple
// case folding maps KELVIN SIGN (U+212A) to "k" as well; no other non-ASCII
// character folds to a letter of "token".
bool isTokenName(std::string_view name) {
  static constexpr std::string_view kWanted = "token";
  std::size_t i = 0;
  for (const char wanted : kWanted) {
    if (i >= name.size()) return false;
    const char c = name[i];
    if (c >= 0 && (c | 0x20) == wanted) {
      ++i;
    } else if (wanted == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// A strict JSON reader with the decoding rules the gateway's side is known to
// produce and accept: invalid UTF-8 and unpaired surrogate escapes inside
// strings become U+FFFD instead of failing, a byte-order mark is not white
// space, numbers are only checked for their form, and nesting is bounded.
// Containers are tracked on an explicit stack, so deep nesting cannot
// exhaust the call stack.
class TokenResponseReader {
 public:
  explicit TokenResponseReader(std::string_view text) : text_(text) {}

  Result<std::string> Read();

 private:
  static constexpr std::size_t kMaxDepth = 10000;
  enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

  static const char* kindName(Kind kind) {
    switch (kind) {
      case Kind::kObject: return "object";
      case Kind::kArray: return "array";
      case Kind::kString: return "string";
      case Kind::kNumber: return "number";
      case Kind::kBool: return "boolean";
      case Kind::kNull: return "null";
    }
    return "value";
  }

  bool atEnd() const { return position_ >= text_.size(); }
  char peek() const { return text_[position_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++position_;
  }

  static std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\n': return "'\\n'";
      case '\r': return "'\\r'";
      case '\t': return "'\\t'";
      case '\'': return "'\\''";
      default: break;
    }
    if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[byte >> 4] + kHex[byte & 0xF] + "'";
  }

  std::unexpected<Error> unexpected(std::string_view context) const {
    if (atEnd()) return Fail("unexpected end of JSON input");
    return Fail("invalid character " + describe(peek()) + " " + std::string(context));
  }

  static Kind kindOf(char first) {
    switch (first) {
      case '{': return Kind::kObject;
      case '[': return Kind::kArray;
      case '"': return Kind::kString;
      case 't':
      case 'f': return Kind::kBool;
      case 'n': return Kind::kNull;
      default: return Kind::kNumber;
    }
  }

  Status literal(std::string_view word);
  Status number();
  Status string(std::string* decoded);
  std::optional<std::uint32_t> hex4(std::size_t at) const;

  std::string_view text_;
  std::size_t position_ = 0;
};

std::optional<std::uint32_t> TokenResponseReader::hex4(std::size_t at) const {
  if (at + 4 > text_.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text_[k];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

Status TokenResponseReader::literal(std::string_view word) {
  for (const char expected : word) {
    if (atEnd() || peek() != expected) {
      return unexpected("in literal " + std::string(word) + " (expecting '" + expected + "')");
    }
    ++position_;
  }
  return {};
}

Status TokenResponseReader::number() {
  const auto isDigit = [this] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
  if (!atEnd() && peek() == '-') ++position_;
  if (!atEnd() && peek() == '0') {
    ++position_;
  } else if (isDigit()) {
    while (isDigit()) ++position_;
  } else {
    return unexpected("in numeric literal");
  }
  if (!atEnd() && peek() == '.') {
    ++position_;
    if (!isDigit()) return unexpected("after decimal point in numeric literal");
    while (isDigit()) ++position_;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++position_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++position_;
    if (!isDigit()) return unexpected("in exponent of numeric literal");
    while (isDigit()) ++position_;
  }
  return {};
}

// Reads a string whose opening quote is at the current position; stores the
// decoded text in *decoded when it is given.
Status TokenResponseReader::string(std::string* decoded) {
  ++position_;  // the opening quote
  std::string scratch;
  std::string& out = decoded != nullptr ? *decoded : scratch;
  out.clear();
  while (true) {
    if (atEnd()) return Fail("unexpected end of JSON input");
    const auto byte = static_cast<unsigned char>(peek());
    if (byte == '"') {
      ++position_;
      return {};
    }
    if (byte < 0x20) return unexpected("in string literal");
    if (byte == '\\') {
      ++position_;
      if (atEnd()) return Fail("unexpected end of JSON input");
      const char escape = peek();
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const std::optional<std::uint32_t> unit = hex4(position_ + 1);
          if (!unit) {
            // Point at the first character that is not a hex digit.
            ++position_;
            for (int k = 0; k < 4 && !atEnd(); ++k, ++position_) {
              const char c = peek();
              if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) break;
            }
            return unexpected("in \\u hexadecimal character escape");
          }
          position_ += 4;
          std::uint32_t codePoint = *unit;
          if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            // A high surrogate escape followed by a low surrogate escape is
            // one character; any other surrogate stands alone and is
            // replaced.
            const std::size_t next = position_ + 1;
            std::optional<std::uint32_t> low;
            if (codePoint < 0xDC00 && next + 1 < text_.size() && text_[next] == '\\' && text_[next + 1] == 'u') {
              low = hex4(next + 2);
            }
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
              position_ += 6;
            } else {
              codePoint = kReplacementCharacter;
            }
          }
          support::AppendUtf8(out, codePoint);
          break;
        }
        default:
          return unexpected("in string escape code");
      }
      ++position_;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++position_;
      continue;
    }
    const std::size_t length = support::ValidUtf8Length(text_.substr(position_));
    if (length == 0) {
      support::AppendUtf8(out, kReplacementCharacter);
      ++position_;
    } else {
      out.append(text_.substr(position_, length));
      position_ += length;
    }
  }
}

Result<std::string> TokenResponseReader::Read() {
  enum class Expect { kValue, kAfterValue, kKey };
  std::vector<char> open;  // '{' or '[' for every container not yet closed
  std::string token;
  std::string key;
  std::optional<std::string> typeError;
  bool valueIsToken = false;  // the next value is a "token" member of the top-level object
  Expect expect = Expect::kValue;

  while (true) {
    skipSpace();
    if (expect == Expect::kValue) {
      if (atEnd()) return Fail("unexpected end of JSON input");
      const char first = peek();
      const Kind kind = kindOf(first);
      if (open.empty() && kind != Kind::kObject && kind != Kind::kNull && !typeError) {
        typeError = std::string("the response is a JSON ") + kindName(kind) + ", not an object";
      }
      if (valueIsToken) {
        // Null leaves the token as it was, like an absent member.
        if (kind == Kind::kString) {
          Status read = string(&token);
          if (!read) return std::unexpected(read.error());
          valueIsToken = false;
          expect = Expect::kAfterValue;
          continue;
        }
        if (kind != Kind::kNull && !typeError) {
          typeError = std::string("token is a JSON ") + kindName(kind) + ", not a string";
        }
        valueIsToken = false;
      }
      Status read;
      switch (first) {
        case '{':
        case '[':
          ++position_;
          open.push_back(first);
          if (open.size() > kMaxDepth) return Fail("exceeded max depth");
          skipSpace();
          if (!atEnd() && peek() == (first == '{' ? '}' : ']')) {
            ++position_;
            open.pop_back();
            expect = Expect::kAfterValue;
          } else {
            expect = first == '{' ? Expect::kKey : Expect::kValue;
          }
          continue;
        case '"': read = string(nullptr); break;
        case 't': read = literal("true"); break;
        case 'f': read = literal("false"); break;
        case 'n': read = literal("null"); break;
        default:
          if (first == '-' || (first >= '0' && first <= '9')) {
            read = number();
          } else {
            return unexpected("looking for beginning of value");
          }
      }
      if (!read) return std::unexpected(read.error());
      expect = Expect::kAfterValue;
    } else if (expect == Expect::kKey) {
      if (atEnd() || peek() != '"') return unexpected("looking for beginning of object key string");
      Status read = string(&key);
      if (!read) return std::unexpected(read.error());
      skipSpace();
      if (atEnd() || peek() != ':') return unexpected("after object key");
      ++position_;
      valueIsToken = open.size() == 1 && isTokenName(key);
      expect = Expect::kValue;
    } else {
      if (open.empty()) {
        if (!atEnd()) return unexpected("after top-level value");
        break;
      }
      if (atEnd()) return Fail("unexpected end of JSON input");
      const bool inObject = open.back() == '{';
      if (peek() == ',') {
        ++position_;
        expect = inObject ? Expect::kKey : Expect::kValue;
      } else if (peek() == (inObject ? '}' : ']')) {
        ++position_;
        open.pop_back();
      } else {
        return unexpected(inObject ? "after object key:value pair" : "after array element");
      }
    }
  }
  // The whole text is checked before a value of the wrong type is reported,
  // so malformed input always reads as malformed.
  if (typeError) return Fail(*typeError);
  return token;
}

// --- proxy choice ------------------------------------------------------------

std::string firstNonEmptyVariable(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string lowerASCII(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const std::size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

// An IP address as 16 bytes (IPv4 in its IPv4-mapped IPv6 form), so both
// families compare alike.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddress(std::string_view text) {
  const std::string terminated(text);
  Address address{};
  in_addr v4{};
  if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    address[10] = address[11] = 0xFF;
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    std::memcpy(address.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

bool isIPv4(const Address& address) {
  static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
}

bool isLoopback(const Address& address) {
  if (isIPv4(address)) return address[12] == 127;
  static constexpr Address kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIPv6Loopback;
}

bool prefixMatches(const Address& network, unsigned bits, const Address& address) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8U);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((network[i] & mask) != (address[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// "10.0.0.0/8" or "fd00::/8": the network and the prefix length in bits of
// the 16-byte form.
std::optional<std::pair<Address, unsigned>> parseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<Address> network = parseAddress(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  if (!network || digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  const bool v4 = isIPv4(*network) && text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32U : 128U)) return std::nullopt;
  return std::pair{*network, v4 ? bits + 96 : bits};
}

// Splits "host:port" or "[v6]:port"; nullopt when the text has no port.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

bool exemptedByNoProxy(std::string_view noProxy, const std::string& host, std::string_view port,
                       const std::optional<Address>& address) {
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = lowerASCII(trimBlanks(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const auto cidr = parseCIDR(entry)) {
      if (address && prefixMatches(cidr->first, cidr->second, *address)) return true;
      continue;
    }
    std::string_view entryHost = entry;
    std::string_view entryPort;
    if (const auto split = splitHostPort(entry)) {
      entryHost = split->first;
      entryPort = split->second;
      if (entryHost.empty()) continue;
    }
    const bool portMatches = entryPort.empty() || entryPort == port;
    if (const std::optional<Address> entryAddress = parseAddress(entryHost)) {
      if (address && *entryAddress == *address && portMatches) return true;
      continue;
    }
    if (entryHost.empty()) continue;
    // "example.com" covers the domain and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    std::string suffix(entryHost);
    bool coversDomainItself = false;
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    if (suffix.front() != '.') {
      coversDomainItself = true;
      suffix = "." + suffix;
    }
    const bool hostMatches =
        host.ends_with(suffix) || (coversDomainItself && std::string_view(host) == std::string_view(suffix).substr(1));
    if (hostMatches && portMatches) return true;
  }
  return false;
}

// --- HTTP exchange -------------------------------------------------------------

using Clock = std::chrono::steady_clock;

std::string describeDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

// State of one request and its answer, shared with libcurl's callbacks.
struct Hop {
  enum class Phase { kConnecting, kHandshaking, kSent };

  CURL* handle = nullptr;
  ExchangeLimits limits;
  bool viaProxy = false;
  Phase phase = Phase::kConnecting;
  Clock::time_point phaseStart;
  // Sockets opened for this request; one of them connecting ends the connect phase.
  std::vector<curl_socket_t> sockets;
  std::string timeoutReason;  // why the progress callback stopped the transfer
  bool headersComplete = false;
  bool bodyTooLarge = false;
  std::string body;

  void Reset(CURL* easy, const ExchangeLimits& phaseLimits, bool proxied) {
    handle = easy;
    limits = phaseLimits;
    viaProxy = proxied;
    phase = Phase::kConnecting;
    phaseStart = Clock::now();
    sockets.clear();
    timeoutReason.clear();
    headersComplete = false;
    bodyTooLarge = false;
    body.clear();
  }

  bool ConnectionEstablished() const {
    if (viaProxy) {
      // Through a proxy the connection stands once the tunnel does.
      long tunnelStatus = 0;
      curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
      return tunnelStatus == 200;
    }
    for (const curl_socket_t socket : sockets) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
    }
    return false;
  }
};

// libcurl calls this about once a second while a connection is being set up
// (and more often while data flows); it is where the two set-up limits are
// kept, since libcurl's own connect timeout covers both phases together.
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(data);
  const Clock::time_point now = Clock::now();
  if (hop.phase == Hop::Phase::kConnecting) {
    if (hop.ConnectionEstablished()) {
      hop.phase = Hop::Phase::kHandshaking;
      hop.phaseStart = now;
    } else if (now - hop.phaseStart > hop.limits.connect) {
      hop.timeoutReason = "connection not established within " + describeDuration(hop.limits.connect);
      return 1;
    }
  }
  if (hop.phase == Hop::Phase::kHandshaking && now - hop.phaseStart > hop.limits.handshake) {
    hop.timeoutReason = "TLS handshake timeout after " + describeDuration(hop.limits.handshake);
    return 1;
  }
  return 0;
}

// Called once the connection (TLS included) is ready and the request is about
// to go out, also for a reused connection.
int onRequestReady(void* data, char*, char*, int, int) {
  static_cast<Hop*>(data)->phase = Hop::Phase::kSent;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  static_cast<Hop*>(data)->sockets.push_back(socket);
  return socket;
}

int onCloseSocket(void* data, curl_socket_t socket) {
  std::vector<curl_socket_t>& sockets = static_cast<Hop*>(data)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return ::close(socket);
}

std::size_t onHeader(char* line, std::size_t size, std::size_t count, void* data) {
  Hop& hop = *static_cast<Hop*>(data);
  const std::string_view text(line, size * count);
  if (text.starts_with("HTTP/")) {
    hop.headersComplete = false;
  } else if (text == "\r\n" || text == "\n") {
    long status = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) hop.headersComplete = true;  // not an interim 1xx answer
  }
  return size * count;
}

std::size_t onBody(char* chunk, std::size_t size, std::size_t count, void* data) {
  Hop& hop = *static_cast<Hop*>(data);
  const std::size_t length = size * count;
  if (hop.body.size() + length > kMaxTokenResponseBytes) {
    hop.bodyTooLarge = true;
    return 0;  // anything short of the length makes libcurl stop the transfer
  }
  hop.body.append(chunk, length);
  return length;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
};

struct URLHandle {
  CURLU* handle = curl_url();
  ~URLHandle() { curl_url_cleanup(handle); }
};

// The host (without brackets) and port of an https URL.
std::optional<std::pair<std::string, std::string>> hostAndPort(const std::string& url) {
  URLHandle parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::pair<std::string, std::string>> result;
  if (curl_url_get(parsed.handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string hostText(host);
    if (hostText.size() >= 2 && hostText.front() == '[' && hostText.back() == ']') {
      hostText = hostText.substr(1, hostText.size() - 2);
    }
    result.emplace(std::move(hostText), port);
  }
  curl_free(host);
  curl_free(port);
  return result;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Response {
  long status = 0;
  std::string body;
};

// Sends the request and follows redirects by hand rather than letting libcurl
// do it: each request then gets its own connect and handshake clock and its
// own proxy choice (NO_PROXY may exempt one host and not the next), and the
// method rules are exactly ours: 307 and 308 repeat the POST with its body,
// 301, 302 and 303 turn it into a GET without one.
Result<Response> exchange(const std::string& firstURL, const std::string& requestBody, const ExchangeLimits& limits) {
  static std::once_flag globalInit;
  static CURLcode globalInitResult = CURLE_OK;
  std::call_once(globalInit, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInitResult != CURLE_OK) {
    return Fail(std::string("token exchange request failed: ") + curl_easy_strerror(globalInitResult));
  }

  // The callbacks' state must outlive the handle: cleaning the handle up
  // closes its cached connection through onCloseSocket.
  Hop hop;
  char errorText[CURL_ERROR_SIZE] = {};
  EasyHandle easy;
  if (easy.handle == nullptr) return Fail("token exchange request failed: cannot create an HTTP client");
  CURL* const handle = easy.handle;
  const ProxyEnvironment proxies = ProxyEnvironmentFromProcess();

  // No CAINFO or CAPATH: libcurl's built-in default is the host's trust
  // store, and no environment variable may point it elsewhere.
  easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  // A backstop for the two phase limits kept by onProgress; the answer
  // itself may take as long as the gateway needs.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.handshake).count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
  // The proxy is chosen per request below; an explicit empty exemption list
  // keeps libcurl from reading NO_PROXY by its own rules.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");

  constexpr int kMaxRedirects = 10;
  std::string url = firstURL;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    const std::string failurePrefix = "token exchange request failed: Post " + std::string("\"") + url + "\": ";
    const auto target = hostAndPort(url);
    if (!target) return Fail(failurePrefix + "invalid URL");
    const std::string proxy = ProxyFor(proxies, target->first, target->second);

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());  // "" means a direct connection
    if (post) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestBody.data());
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    hop.Reset(handle, limits, !proxy.empty());
    errorText[0] = '\0';
    const CURLcode result = curl_easy_perform(handle);

    if (result != CURLE_OK) {
      if (hop.bodyTooLarge) {
        return Fail("failed to read token response: response body exceeds " +
                    std::to_string(kMaxTokenResponseBytes) + " bytes");
      }
      std::string cause = !hop.timeoutReason.empty() ? hop.timeoutReason
                          : errorText[0] != '\0'     ? std::string(errorText)
                                                     : std::string(curl_easy_strerror(result));
      if (hop.headersComplete) return Fail("failed to read token response: " + cause);
      return Fail(failurePrefix + cause);
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_header* location = nullptr;
    const bool hasLocation = curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
                             location != nullptr && !trimBlanks(location->value).empty();
    if (!isRedirect(status) || !hasLocation) return Response{status, std::move(hop.body)};

    if (redirects == kMaxRedirects) return Fail(failurePrefix + "stopped after 10 redirects");
    char* next = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return Fail(failurePrefix + "failed to parse Location header \"" + std::string(location->value) + "\"");
    }
    std::string nextURL(next);
    // Only the first hop's scheme is ours; a gateway must not be able to send
    // the API key over plain HTTP.
    if (!lowerASCII(nextURL).starts_with("https://")) {
      return Fail(failurePrefix + "redirect to \"" + nextURL + "\" refused: only https is allowed");
    }
    if (status == 301 || status == 302 || status == 303) post = false;
    url = std::move(nextURL);
  }
}

}  // namespace

std::string EncodeTokenRequest(std::string_view clientID, std::string_view clientSecret) {
  std::string body = "{\"client_id\":";
  appendJSONString(body, clientID);
  body += ",\"client_secret\":";
  appendJSONString(body, clientSecret);
  body += '}';
  return body;
}

Result<std::string> DecodeTokenResponse(std::string_view body) { return TokenResponseReader(body).Read(); }

ProxyEnvironment ProxyEnvironmentFromProcess() {
  return ProxyEnvironment{firstNonEmptyVariable("HTTPS_PROXY", "https_proxy"),
                          firstNonEmptyVariable("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyEnvironment& environment, std::string_view host, std::string_view port) {
  if (environment.httpsProxy.empty()) return "";
  const std::string lowered = lowerASCII(trimBlanks(host));
  if (lowered == "localhost") return "";
  const std::optional<Address> address = parseAddress(lowered);
  if (address && isLoopback(*address)) return "";
  if (exemptedByNoProxy(environment.noProxy, lowered, port, address)) return "";
  return environment.httpsProxy;
}

Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& clientID,
                                      const std::string& clientSecret, const ExchangeLimits& limits) {
  const std::string url = "https://" + gateway + std::string(kTokenPath);
  const std::string requestBody = EncodeTokenRequest(clientID, clientSecret);

  Result<Response> response = exchange(url, requestBody, limits);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return Fail("token exchange returned " + std::to_string(response->status) + ": " + response->body);
  }
  Result<std::string> token = DecodeTokenResponse(response->body);
  if (!token) return Fail("failed to parse token response", token.error());
  if (token->empty()) return Fail("token exchange returned empty token");
  return token;
}

}  // namespace orvane::installer
