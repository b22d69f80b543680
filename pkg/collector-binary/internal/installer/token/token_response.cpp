#include "installer/token/token_response.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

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

// A member name as the credential test reads it: ASCII letters in lower
// case and digits, every separator and any other character left out, so
// that "Access-Token", "access_token" and "accessToken" read alike. KELVIN
// SIGN and LATIN SMALL LETTER LONG S fold to "k" and "s" under Unicode's
// simple case folding, as a case-blind reader such as the token's own
// (isTokenName) takes them.
std::string credentialReading(std::string_view name) {
  std::string reading;
  for (size_t at = 0; at < name.size(); ++at) {
    const auto c = static_cast<unsigned char>(name[at]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      reading += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      reading += static_cast<char>(c | 0x20);
    } else if (name.substr(at).starts_with("\xE2\x84\xAA")) {
      reading += 'k';
      at += 2;
    } else if (name.substr(at).starts_with("\xC5\xBF")) {
      reading += 's';
      at += 1;
    }
  }
  return reading;
}

// Whether a member of that name can hold a credential. A word inside the
// name is enough ("gatewayToken", "new_password", "x-api-key"): a message
// that hides a harmless member ("token_type") loses little, one that shows
// a credential cannot take it back.
bool isCredentialName(std::string_view name) {
  const std::string reading = credentialReading(name);
  static constexpr std::string_view kWords[] = {"token",         "secret", "password",   "passwd",
                                                "passphrase",    "apikey", "privatekey", "credential",
                                                "authorization", "cookie", "jwt",        "bearer"};
  for (const std::string_view word : kWords) {
    if (reading.find(word) != std::string::npos) return true;
  }
  return reading == "pwd" || reading == "pass" || reading == "auth" || reading == "key";
}

// The pieces of JSON text, read leniently: strings (to their closing quote,
// or to the end of a text cut short), the punctuation { } [ ] , :, and
// words (numbers, literals, or anything else between them).
struct JsonPiece {
  enum class Kind { kString, kWord, kPunctuation };
  Kind kind;
  size_t begin;
  size_t end;
};

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isJsonPunctuation(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

std::vector<JsonPiece> jsonPieces(std::string_view text) {
  std::vector<JsonPiece> pieces;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (isJsonBlank(c)) {
      ++at;
    } else if (c == '"') {
      size_t end = at + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = end < text.size() ? end + 1 : text.size();
      pieces.push_back({JsonPiece::Kind::kString, at, end});
      at = end;
    } else if (isJsonPunctuation(c)) {
      pieces.push_back({JsonPiece::Kind::kPunctuation, at, at + 1});
      ++at;
    } else {
      size_t end = at;
      while (end < text.size() && !isJsonBlank(text[end]) && !isJsonPunctuation(text[end]) && text[end] != '"') ++end;
      pieces.push_back({JsonPiece::Kind::kWord, at, end});
      at = end;
    }
  }
  return pieces;
}

// A member name's text as JSON decodes it ("tok\u0065n" is "token"); the
// bytes between the quotes when it does not decode.
std::string memberName(std::string_view quoted) {
  const Json decoded = Json::parse(quoted, nullptr, false);
  if (decoded.is_string()) return decoded.get<std::string>();
  quoted.remove_prefix(1);
  if (quoted.ends_with('"')) quoted.remove_suffix(1);
  return std::string(quoted);
}

// The pieces of `text` that are the value of a credential member, or lie
// inside one (an object or array value): what a message must not show.
std::vector<JsonPiece> credentialValuePieces(std::string_view text) {
  const std::vector<JsonPiece> pieces = jsonPieces(text);
  std::vector<JsonPiece> masked;
  bool next_value_masked = false;
  int masked_depth = 0;  // inside the object or array of a credential member, its nesting
  for (size_t index = 0; index < pieces.size(); ++index) {
    const JsonPiece& piece = pieces[index];
    const std::string_view piece_text = text.substr(piece.begin, piece.end - piece.begin);
    if (piece.kind == JsonPiece::Kind::kPunctuation) {
      const char c = piece_text.front();
      if (c == '{' || c == '[') {
        if (masked_depth > 0) {
          ++masked_depth;
        } else if (next_value_masked) {
          masked_depth = 1;
        }
      } else if ((c == '}' || c == ']') && masked_depth > 0) {
        --masked_depth;
      }
      if (c != ':') next_value_masked = false;
      continue;
    }
    const bool is_name = piece.kind == JsonPiece::Kind::kString && index + 1 < pieces.size() &&
                         pieces[index + 1].kind == JsonPiece::Kind::kPunctuation &&
                         text[pieces[index + 1].begin] == ':';
    if (is_name) {
      if (masked_depth == 0 && isCredentialName(memberName(piece_text))) next_value_masked = true;
      continue;
    }
    const bool in_credential = next_value_masked || masked_depth > 0;
    next_value_masked = false;
    // true, false and null hold no credential, and say something about the answer.
    if (in_credential && piece_text != "true" && piece_text != "false" && piece_text != "null") {
      masked.push_back(piece);
    }
  }
  return masked;
}

// text[from, to) with each of the `masked` pieces in it replaced: a whole
// string by "********" in its quotes, a word by ********, and the part of
// one that the window cuts by ********.
std::string withoutCredentialValues(std::string_view text, const std::vector<JsonPiece>& masked, size_t from,
                                    size_t to) {
  std::string result;
  size_t copied = from;  // text before this offset is in `result`
  for (const JsonPiece& piece : masked) {
    const size_t begin = std::max(piece.begin, from);
    const size_t end = std::min(piece.end, to);
    if (begin >= end) continue;
    result.append(text.substr(copied, begin - copied));
    if (begin != piece.begin || end != piece.end || piece.kind != JsonPiece::Kind::kString) {
      result += "********";
    } else {
      const bool closed = piece.end - piece.begin >= 2 && text[piece.end - 1] == '"';
      result += closed ? "\"********\"" : "\"********";
    }
    copied = end;
  }
  if (copied < to) result.append(text.substr(copied, to - copied));
  return result;
}

// The first kShownBodyBytes bytes of `text`, cut at a character boundary,
// double-quoted with escapes, and the length the text had as it arrived when
// that is not all of it.
std::string quotedAndBounded(std::string_view text, size_t arrived) {
  size_t shown = 0;
  while (shown < text.size()) {
    const size_t length = std::max<size_t>(support::ValidUtf8Length(text.substr(shown)), 1);
    if (shown + length > kShownBodyBytes) break;
    shown += length;
  }
  std::string quoted = support::QuoteText(text.substr(0, shown));
  if (shown < text.size()) quoted += "... (" + std::to_string(arrived) + " bytes in all)";
  return quoted;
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
    // like any outside text. That text can be a token, whole or in part (a
    // 200 answer that holds one but is malformed after it): a credential's
    // value is masked in it by where it lies in the body.
    std::string message = error.what();
    message.erase(0, message.find("] ") + 2);
    if (const size_t at = message.find("; last read: "); at != std::string::npos) {
      message.resize(at);
      const std::vector<JsonPiece> credentials = credentialValuePieces(body_);
      if (const std::optional<size_t> from = lastReadOffset(position, last_read)) {
        message += "; last read: " +
                   quotedAndBounded(withoutCredentialValues(body_, credentials, *from, position), position - *from);
      } else if (credentials.empty()) {
        message += "; last read: " + ShowOutsideText(last_read, "");
      }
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
  // Where the text last read starts in the body, which holds it up to
  // `position`. The parser's own copy comes from what it parsed (where a
  // number beyond a double reads 0), with each control character spelled
  // out as "<U+XXXX>". The body's bytes are shown when the spelled-out parsed
  // bytes match the parser's text exactly; otherwise there is no offset, and
  // the parser's text is shown only for a body that holds no credential.
  std::optional<size_t> lastReadOffset(size_t position, const std::string& last_read) const {
    size_t length = 0;
    for (size_t at = 0; at < last_read.size(); ++length) {
      at += last_read.compare(at, 3, "<U+") == 0 && at + 8 <= last_read.size() && last_read[at + 7] == '>' ? 8 : 1;
    }
    if (position > parsed_.size() || length > position) return std::nullopt;
    std::string spelled;
    for (const char c : parsed_.substr(position - length, length)) {
      if (static_cast<unsigned char>(c) <= 0x1F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        spelled += std::string("<U+00") + kHex[(c >> 4) & 0x0F] + kHex[c & 0x0F] + ">";
      } else {
        spelled += c;
      }
    }
    if (spelled != last_read) return std::nullopt;
    return position - length;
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
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(at) + 1, text.begin() + static_cast<std::ptrdiff_t>(end),
                ' ');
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

std::string WithoutCredentialValues(std::string_view text) {
  return withoutCredentialValues(text, credentialValuePieces(text), 0, text.size());
}

std::string ShowOutsideText(std::string_view text, std::string_view secret) {
  std::string masked = WithoutCredentialValues(text);
  if (!secret.empty()) {
    const std::string encoded = EncodeJSONString(secret);
    replaceAll(masked, secret, "********");
    replaceAll(masked, std::string_view(encoded).substr(1, encoded.size() - 2), "********");
  }
  return quotedAndBounded(masked, text.size());
}

}  // namespace orvane::installer
