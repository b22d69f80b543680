#include "installer/token/token_response.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "installer/token/token_request.hpp"
#include "support/quote.hpp"
#include "support/utf8.hpp"

namespace orvane::installer {
namespace {

using Json = nlohmann::json;

// Whether a member name is "token" without regard to case. Simple case
// folding maps KELVIN SIGN (U+212A) to "k" as well; no other non-ASCII
// character folds to a letter of "token". (char is signed on x86-64 and
// unsigned on arm64: bytes are compared as unsigned on both.)
bool isTokenName(std::string_view name) {
  for (const char wanted : std::string_view("token")) {
    if (name.starts_with("\xE2\x84\xAA") && wanted == 'k') {
      name.remove_prefix(3);
    } else if (!name.empty() && static_cast<unsigned char>(name.front()) < 0x80 && (name.front() | 0x20) == wanted) {
      name.remove_prefix(1);
    } else {
      return false;
    }
  }
  return name.empty();
}

// nlohmann-json's event (SAX) interface sees the members in document order,
// duplicates included, and keeps no document in memory; this handler adds
// what JSON alone does not say: which member is the token, and which types
// are wrong. The parser is not stopped at a wrong type, so that malformed
// text always reads as malformed. The member functions' names are the ones
// the parser calls.
class TokenResponseHandler {
 public:
  // The parser reads `parsed`, which is `body` with each number beyond a
  // double blanked out (see withoutOverflowingNumbers); an error shows the
  // body's own bytes.
  TokenResponseHandler(std::string_view body, std::string_view parsed) : body_(body), parsed_(parsed) {}

  bool null() { return value("null"); }
  bool boolean(bool /*unused*/) { return value("boolean"); }
  bool number_integer(Json::number_integer_t /*unused*/) { return value("number"); }
  bool number_unsigned(Json::number_unsigned_t /*unused*/) { return value("number"); }
  bool number_float(Json::number_float_t /*unused*/, const std::string& /*unused*/) { return value("number"); }
  bool string(std::string& text) { return value("string", &text); }
  bool binary(Json::binary_t& /*unused*/) { return value("binary"); }  // never produced from JSON text
  bool start_object(size_t /*unused*/) { return enter("object"); }
  bool start_array(size_t /*unused*/) { return enter("array"); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool key(std::string& name) {
    next_is_token_ = depth_ == 1 && isTokenName(name);
    return true;
  }
  bool parse_error(size_t position, const std::string& last_read, const nlohmann::detail::exception& error) {
    // "[json.exception.parse_error.101] parse error at ...; last read: '...'"
    // loses its tag, and the text last read (up to a whole string) is shown
    // like any outside text.
    std::string message = error.what();
    message.erase(0, message.find("] ") + 2);
    if (const size_t at = message.find("; last read: "); at != std::string::npos) {
      message.resize(at);
      message += "; last read: " + ShowOutsideText(asInBody(position, last_read), "");
    }
    syntax_error_ = std::move(message);
    return false;
  }

  Result<std::string> Outcome() const {
    if (syntax_error_) return Fail(*syntax_error_);
    if (document_error_) return Fail(*document_error_);
    if (token_error_) return Fail(*token_error_);
    return token_;
  }

 private:
  // The text last read, as the body has it. The parser's own copy comes
  // from what it parsed (where a number beyond a double reads 0), with each
  // control character spelled out as "<U+XXXX>"; it ends at `position`. The
  // same bytes of the body are shown when the spelled-out parsed bytes match
  // the parser's text exactly.
  std::string asInBody(size_t position, const std::string& last_read) const {
    size_t length = 0;
    for (size_t at = 0; at < last_read.size(); ++length) {
      at += last_read.compare(at, 3, "<U+") == 0 && at + 8 <= last_read.size() && last_read[at + 7] == '>' ? 8 : 1;
    }
    if (position > parsed_.size() || length > position) return last_read;
    std::string spelled;
    for (const char c : parsed_.substr(position - length, length)) {
      if (static_cast<unsigned char>(c) <= 0x1F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        spelled += std::string("<U+00") + kHex[(c >> 4) & 0x0F] + kHex[c & 0x0F] + ">";
      } else {
        spelled += c;
      }
    }
    if (spelled != last_read) return last_read;
    return std::string(body_.substr(position - length, length));
  }

  bool enter(std::string_view kind) {
    value(kind);  // the container is a value of the level it opens in
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool value(std::string_view kind, std::string* text = nullptr) {
    if (depth_ == 0 && kind != "object" && kind != "null") {
      document_error_ = "the response is a JSON " + std::string(kind) + ", not an object";
    }
    if (next_is_token_) {
      // Each occurrence replaces whatever an earlier one said.
      next_is_token_ = false;
      token_.clear();
      token_error_.reset();
      if (text != nullptr) {
        token_ = std::move(*text);
      } else if (kind != "null") {
        token_error_ = "token is a JSON " + std::string(kind) + ", not a string";
      }
    }
    return true;
  }

  std::string_view body_;
  std::string_view parsed_;
  int depth_ = 0;
  bool next_is_token_ = false;
  std::string token_;
  std::optional<std::string> token_error_;
  std::optional<std::string> document_error_;
  std::optional<std::string> syntax_error_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
  size_t at = 0;
  auto digits = [&] {
    const size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    return at > start;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == text.size();
}

// A number beyond a double (1e400, or 400 digits) is valid JSON, but the
// parser stops at it with "number overflow". Only the token matters here, so
// each such number outside a string becomes 0 padded with blanks to the same
// length: a number still (a token given as one is still refused for its
// type), and every offset in a later syntax error stays as it was. Anything
// that is not exactly one JSON number is left for the parser to refuse.
std::string withoutOverflowingNumbers(std::string_view body) {
  std::string text(body);
  auto part_of_word = [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
  };
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '"') {  // a string: to its closing quote, escapes skipped
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      ++at;
      continue;
    }
    if (!part_of_word(text[at]) || (at > 0 && part_of_word(text[at - 1]))) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && part_of_word(text[end])) ++end;
    const std::string word = text.substr(at, end - at);
    if (isJsonNumber(word) && std::isinf(std::strtod(word.c_str(), nullptr))) {
      text[at] = '0';
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(at) + 1, text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    }
    at = end;
  }
  return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<std::string> DecodeTokenResponse(std::string_view body) {
  // Two bytes the parser would pass over although they are not JSON text:
  // a leading byte-order mark, and a NUL, where it stops reading as if the
  // body ended there.
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("a byte-order mark is not JSON text");
  if (const size_t at = body.find('\0'); at != std::string_view::npos) {
    return Fail("a NUL byte at offset " + std::to_string(at) + " is not JSON text");
  }
  const std::string text = withoutOverflowingNumbers(body);
  TokenResponseHandler handler(body, text);
  Json::sax_parse(text.begin(), text.end(), &handler);
  return handler.Outcome();
}

std::string ShowOutsideText(std::string_view text, std::string_view secret) {
  std::string masked(text);
  if (!secret.empty()) {
    const std::string encoded = EncodeJSONString(secret);
    replaceAll(masked, secret, "********");
    replaceAll(masked, std::string_view(encoded).substr(1, encoded.size() - 2), "********");
  }
  size_t shown = 0;
  while (shown < masked.size()) {
    const size_t length = std::max<size_t>(support::ValidUtf8Length(std::string_view(masked).substr(shown)), 1);
    if (shown + length > kShownBodyBytes) break;
    shown += length;
  }
  std::string quoted = support::QuoteText(std::string_view(masked).substr(0, shown));
  if (shown < masked.size()) quoted += "... (" + std::to_string(text.size()) + " bytes in all)";
  return quoted;
}

}  // namespace orvane::installer
