/*
 * Tests the exchange of an API key for a gateway token from both ends: the text that is sent, read
 * and shown, and the connection that carries it. The text functions, the credential check and the
 * proxy settings are pure input-and-result checks, mostly tables of rows that compare whole
 * strings, so one changed byte or word fails a row. The FetchGatewayToken tests run against real
 * loopback sockets, where a Listener plays a server that does not answer, stays silent, hangs up
 * or is already gone. Environment variables are process-wide, so they are changed here only
 * through ScopedEnvironment, which restores them.
 */
#include "installer/token/token.hpp"

#include <gtest/gtest.h>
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

#include "installer/common/run_config.hpp"
#include "installer/token/token_proxy.hpp"
#include "installer/token/token_request.hpp"
#include "installer/token/token_response.hpp"
#include "test_support.hpp"

namespace {

using orvane::testing_support::ScopedEnvironment;

using orvane::installer::DecodeTokenResponse;
using orvane::installer::EncodeTokenRequest;
using orvane::installer::ExchangeLimits;
using orvane::installer::FetchGatewayToken;
using orvane::installer::ProxySettingsFromEnvironment;
using orvane::installer::ShowOutsideText;
using orvane::installer::WithoutCredentialValues;

using orvane::testing_support::CaseName;

// --- request body --------------------------------------------------------------

struct EncodeCase {
  // Becomes the test's name through CaseName, so "quotes and backslashes" turns into
  // "quotes_and_backslashes". GoogleTest needs names to be unique within a table, so two labels
  // must not differ in punctuation or spaces alone.
  std::string label;
  std::string client_id;
  std::string client_secret;
  // The exact bytes expected, including member order and the absence of blanks. Comparing text
  // instead of parsed JSON is what lets a row tell an escaped character from a raw one.
  std::string body;
};

// Carries no state of its own; it only ties EncodeCase rows to the TEST_P body, which runs once
// for every row of the table.
class EncodeTokenRequestTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTokenRequestTest, Encodes) {
  EXPECT_EQ(EncodeTokenRequest(GetParam().client_id, GetParam().client_secret), GetParam().body);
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
        EncodeCase{"invalid bytes",
                   "\xFF"
                   "a\x80",
                   "\xC3", R"({"client_id":"\ufffda\ufffd","client_secret":"\ufffd"})"},
        EncodeCase{"truncated sequence, one replacement per byte", "\xE2\x82x", "",
                   R"({"client_id":"\ufffd\ufffdx","client_secret":""})"},
        EncodeCase{"overlong form", "\xC0\xAF", "", R"({"client_id":"\ufffd\ufffd","client_secret":""})"},
        EncodeCase{"encoded surrogate", "\xED\xA0\x80", "", R"({"client_id":"\ufffd\ufffd\ufffd","client_secret":""})"},
        EncodeCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", "",
                   R"({"client_id":"\ufffd\ufffd\ufffd\ufffd","client_secret":""})"},
        EncodeCase{"highest code point", "\xF4\x8F\xBF\xBF", "",
                   "{\"client_id\":\"\xF4\x8F\xBF\xBF\",\"client_secret\":\"\"}"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return CaseName(info.param.label); });

// --- response body -------------------------------------------------------------

struct DecodeCase {
  std::string label;
  // Held as std::string, not as a C string, so that a row can carry a NUL byte inside the body.
  std::string body;
  // An empty string is a success, not an error: a missing or null token decodes to "" and the row
  // must say so with "", keeping nullopt for refusals.
  std::optional<std::string> token;  // nullopt: an error whose message is `error`
  // The default lets rows that expect success leave it out; it is compared only when `token` is
  // nullopt.
  std::string error = "";
};

class DecodeTokenResponseTest : public testing::TestWithParam<DecodeCase> {};

// Takes one of two paths by whether the row names a token. Both check has_value() with ASSERT
// first, because reading the value of a failure, or the error of a success, is not allowed; the
// ASSERT leaves the test before that can happen.
TEST_P(DecodeTokenResponseTest, Decodes) {
  const DecodeCase& c = GetParam();
  const orvane::Result<std::string> decoded = DecodeTokenResponse(c.body);
  if (c.token) {
    // The streamed text is evaluated only if the assertion fails, which is exactly when decoded
    // holds an error to read. The ASSERT_FALSE in the other branch relies on the same rule to
    // print the unexpected token.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, *c.token);
  } else {
    ASSERT_FALSE(decoded.has_value()) << "token: " << *decoded;
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

// nestedArrays(2) gives "[[]]". The table uses a depth of 100000, at which a decoder that called
// itself once per level could run out of stack, while the token after the arrays must still be
// found.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The syntax errors' wording is the JSON parser's; these cases pin down that
// each kind of malformed text is refused, and that the text it quotes is
// escaped.
std::string syntaxError(std::string_view where) { return "parse error at " + std::string(where); }

// Success rows come first, then wrong types, then malformed text. Columns count bytes from 1, and
// the end of input counts as one more: {"token":"a" is 12 bytes long, so its missing brace is
// reported at column 13. The NUL row counts an offset from 0 instead: the object fills offsets 0
// to 12 and the NUL sits at 13, with the length 15 passed so that the literal is not cut there.
// When adding a syntax row, keep a token out of the expected message, as the text last read is
// masked.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTokenResponseTest,
    testing::Values(
        DecodeCase{"plain", R"({"token":"abc.def"})", "abc.def"}, DecodeCase{"capitalised", R"({"Token":"t1"})", "t1"},
        DecodeCase{"upper case", R"({"TOKEN":"t2"})", "t2"}, DecodeCase{"mixed case", R"({"tOkEn":"t3"})", "t3"},
        DecodeCase{"kelvin sign folds to k",
                   "{\"to\xE2\x84\xAA"
                   "en\":\"t4\"}",
                   "t4"},
        DecodeCase{"escaped name", R"({"\u0074oken":"t5"})", "t5"},
        DecodeCase{"similar names ignored", R"({"tokens":"a","toke":"b","token ":"c","_token":"d","tok":"e"})", ""},
        DecodeCase{"nested token ignored", R"({"data":{"token":"inner"}})", ""},
        DecodeCase{"last occurrence wins", R"({"token":"first","Token":"second"})", "second"},
        // Only the last "token" member decides, whatever came before it.
        DecodeCase{"later null empties the token", R"({"token":"kept","token":null})", ""},
        DecodeCase{"later string after a null", R"({"token":null,"Token":"b"})", "b"},
        DecodeCase{"later string after a wrong type", R"({"token":1,"token":"b"})", "b"},
        DecodeCase{"later null after a wrong type", R"({"token":[1],"TOKEN":null})", ""},
        DecodeCase{"wrong type after a string", R"({"token":"a","token":1})", std::nullopt,
                   "token is a JSON number, not a string"},
        DecodeCase{"null member", R"({"token":null})", ""}, DecodeCase{"null document", "null", ""},
        DecodeCase{"missing member", R"({"expires_in":3600})", ""}, DecodeCase{"empty object", "{}", ""},
        DecodeCase{"empty token", R"({"token":""})", ""},
        DecodeCase{"opaque token kept as is", R"({"token":"  a b  "})", "  a b  "},
        DecodeCase{
            "other members of any type",
            R"({"a":[1,{"b":null,"token":5}],"n":-0.5e+3,"t":true,"f":false,"o":{},"token":"x","u":18446744073709551615})",
            "x"},
        DecodeCase{"surrounding white space", " \t\r\n{ \"token\" : \"w\" }\n\t\r ", "w"},
        DecodeCase{"escapes", R"({"token":"q\"b\\s\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
                   "q\"b\\s/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"deep nesting", "{\"a\":" + nestedArrays(100000) + ",\"token\":\"deep\"}", "deep"},
        // Errors: wrong types.
        DecodeCase{"number token", R"({"token":5})", std::nullopt, "token is a JSON number, not a string"},
        DecodeCase{"boolean token", R"({"token":true})", std::nullopt, "token is a JSON boolean, not a string"},
        DecodeCase{"array token", R"({"token":["a"]})", std::nullopt, "token is a JSON array, not a string"},
        DecodeCase{"object token", R"({"token":{"v":"a"}})", std::nullopt, "token is a JSON object, not a string"},
        DecodeCase{"array document", R"([{"token":"a"}])", std::nullopt, "the response is a JSON array, not an object"},
        DecodeCase{"string document", R"("token")", std::nullopt, "the response is a JSON string, not an object"},
        DecodeCase{"number document", "42", std::nullopt, "the response is a JSON number, not an object"},
        DecodeCase{"boolean document", "false", std::nullopt, "the response is a JSON boolean, not an object"},
        // Errors: malformed text. Syntax is reported even when a type is also wrong.
        DecodeCase{"empty body", "", std::nullopt,
                   syntaxError("line 1, column 1: syntax error while parsing value - unexpected end of input; "
                               "expected '[', '{', or a literal")},
        DecodeCase{"white space only", " \n", std::nullopt,
                   syntaxError("line 2, column 1: syntax error while parsing value - unexpected end of input; "
                               "expected '[', '{', or a literal")},
        DecodeCase{"truncated", R"({"token":"a")", std::nullopt,
                   syntaxError("line 1, column 13: syntax error while parsing object - unexpected end of input; "
                               "expected '}'")},
        DecodeCase{"second document", R"({"token":"a"}{})", std::nullopt,
                   syntaxError("line 1, column 14: syntax error while parsing value - unexpected '{'; "
                               "expected end of input")},
        DecodeCase{
            "trailing text", R"({"value":"a"} x)", std::nullopt,
            syntaxError(
                R"(line 1, column 15: syntax error while parsing value - invalid literal; last read: "\"a\"} x")")},
        // A token in the text last read is masked, whole or in part.
        DecodeCase{
            "trailing text after the token", R"({"token":"a"} x)", std::nullopt,
            syntaxError(
                R"(line 1, column 15: syntax error while parsing value - invalid literal; last read: "\"********\"} x")")},
        DecodeCase{
            "a token cut by a syntax error", R"({"id":1,"Access_Token":"eyJ.x\ud800x"})", std::nullopt,
            syntaxError(
                R"(line 1, column 36: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "********")")},
        DecodeCase{"trailing NUL", std::string("{\"token\":\"a\"}\0x", 15), std::nullopt,
                   "a NUL byte at offset 13 is not JSON text"},
        DecodeCase{"byte-order mark", "\xEF\xBB\xBF{\"token\":\"a\"}", std::nullopt,
                   "a byte-order mark is not JSON text"},
        DecodeCase{
            "html page", "<html><body>Bad Gateway</body></html>", std::nullopt,
            syntaxError(R"(line 1, column 1: syntax error while parsing value - invalid literal; last read: "<")")},
        DecodeCase{"wrong type and bad syntax", R"([1,])", std::nullopt,
                   syntaxError("line 1, column 4: syntax error while parsing value - unexpected ']'; "
                               "expected '[', '{', or a literal")},
        DecodeCase{"trailing comma in object", R"({"token":"a",})", std::nullopt,
                   syntaxError("line 1, column 14: syntax error while parsing object key - unexpected '}'; "
                               "expected string literal")},
        DecodeCase{"missing colon", R"({"token" "a"})", std::nullopt,
                   syntaxError("line 1, column 12: syntax error while parsing object separator - unexpected string "
                               "literal; expected ':'")},
        DecodeCase{"missing comma", R"({"a":1 "token":"b"})", std::nullopt,
                   syntaxError("line 1, column 14: syntax error while parsing object - unexpected string literal; "
                               "expected '}'")},
        DecodeCase{
            "control characters in a string, escaped when shown", "{\"value\":\"\x1b[2J\x01\"}", std::nullopt,
            syntaxError(
                R"(line 1, column 11: syntax error while parsing value - invalid string: control character U+001B (ESC) must be escaped to \u001B; last read: "\"\x1b")")},
        DecodeCase{
            "invalid UTF-8 in a string, escaped when shown",
            "{\"value\":\"a\xFF"
            "b\"}",
            std::nullopt,
            syntaxError(
                R"(line 1, column 12: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "\"a\xff")")},
        DecodeCase{
            "unpaired surrogate escape", R"({"value":"\ud800x"})", std::nullopt,
            syntaxError(
                R"(line 1, column 17: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "\"\\ud800x")")},
        DecodeCase{"leading zero", R"({"n":01})", std::nullopt,
                   syntaxError("line 1, column 7: syntax error while parsing object - unexpected number literal; "
                               "expected '}'")},
        DecodeCase{
            "no exponent digits", R"({"n":1e+})", std::nullopt,
            syntaxError(
                R"(line 1, column 9: syntax error while parsing value - invalid number; expected digit after exponent sign; last read: "1e+}")")},
        DecodeCase{
            "single quotes", R"({'token':'a'})", std::nullopt,
            syntaxError(
                R"(line 1, column 2: syntax error while parsing object key - invalid literal; last read: "{'")")},
        // A number of any size in another member does not matter; one as the
        // token is still a number; one in a string is text.
        DecodeCase{"number beyond a double", R"({"token":"tok-1","expires":1e400})", "tok-1"},
        DecodeCase{"numbers beyond a double, nested and before the token",
                   "{\"a\":[-1E+400,{\"b\":" + std::string(400, '9') + "}],\"token\":\"x\",\"c\":1.5e999}", "x"},
        DecodeCase{"number beyond a double as the token", R"({"token":1e400})", std::nullopt,
                   "token is a JSON number, not a string"},
        DecodeCase{"overflow look-alike in a string", R"({"token":"1e400","n":"\"1e400"})", "1e400"},
        DecodeCase{"leading zero beyond a double", R"({"n":01e400})", std::nullopt,
                   syntaxError("line 1, column 11: syntax error while parsing object - unexpected number literal; "
                               "expected '}'")}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return CaseName(info.param.label); });

// A syntax error after a number beyond a double reads as it would after any
// number of the same length: same place, same words, the body's own bytes.
TEST(DecodeTokenResponse, SyntaxErrorAfterAHugeNumberIsReportedAsAfterAnyNumber) {
  // Each tail breaks the object in another way: a comma with no member after it, a stray letter,
  // the wrong bracket, and a bad literal on a second line. The last one also checks that line
  // counting survives the huge number.
  for (const std::string& tail :
       {std::string(",}"), std::string(" x"), std::string("]"), std::string(",\n\"a\":tru}")}) {
    // 1e400 does not fit a double and 12345 does, but both take five bytes, so whatever follows
    // them stands at the same column in both bodies.
    const auto huge = DecodeTokenResponse("{\"n\":1e400" + tail);
    const auto ordinary = DecodeTokenResponse("{\"n\":12345" + tail);
    ASSERT_FALSE(huge.has_value()) << tail;
    ASSERT_FALSE(ordinary.has_value()) << tail;
    std::string expected = ordinary.error().Message();
    // Where the ordinary message quotes its number, the huge one is put in its place, giving the
    // message the huge body should produce. If the number is not quoted, the two messages must be
    // equal as they are.
    if (const size_t at = expected.find("12345"); at != std::string::npos) expected.replace(at, 5, "1e400");
    EXPECT_EQ(huge.error().Message(), expected) << tail;
  }
}

// The parser spells control characters out ("<U+000A>") in the text it last
// read; the message still quotes the body's own bytes, not the zero that
// stands in for a number beyond a double while parsing.
TEST(DecodeTokenResponse, LastReadTextWithControlCharactersIsTheBodysOwn) {
  const auto decoded = DecodeTokenResponse("1e400\n \x01");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().Message(),
            "parse error at line 2, column 2: syntax error while parsing value - invalid literal; last read: "
            "\"1e400\\n \\x01\"");
}

// The last text read before a syntax error can be a whole string; it is shown
// cut short like any outside text, with the body's own bytes (the parser's
// copy spells U+0001 as "<U+0001>").
TEST(DecodeTokenResponse, LongTextBeforeASyntaxErrorIsCutShort) {
  const auto decoded = DecodeTokenResponse("{\"value\":\"" + std::string(4096, 'x') + "\x01\"}");
  ASSERT_FALSE(decoded.has_value());
  // The text last read runs from the value's opening quote to the control byte: 1 + 4096 + 1 =
  // 4098 bytes. The first 512 of them are shown, which is the quote and 511 x's. The quote appears
  // as two characters because it is escaped, yet it counts as one byte of the body.
  EXPECT_TRUE(
      decoded.error().Message().ends_with("; last read: \"\\\"" + std::string(511, 'x') + "\"... (4098 bytes in all)"))
      << decoded.error().Message();
}

// --- what a failure shows of the body ----------------------------------------

struct ShowCase {
  std::string label;
  std::string text;
  // The value to hide wherever it occurs in the text. Empty means there is none, and the text must
  // then come through without any added asterisks.
  std::string secret;
  // Includes the double quotes that ShowOutsideText puts around the text, and after a cut also the
  // "..." and the byte count that follow the closing quote.
  std::string shown;
};

class ShowOutsideTextTest : public testing::TestWithParam<ShowCase> {};

TEST_P(ShowOutsideTextTest, Shows) { EXPECT_EQ(ShowOutsideText(GetParam().text, GetParam().secret), GetParam().shown); }

const std::string kEuro = "\xE2\x82\xAC";  // three bytes

INSTANTIATE_TEST_SUITE_P(
    Table, ShowOutsideTextTest,
    testing::Values(ShowCase{"empty", "", "s3cr3t", R"("")"},
                    ShowCase{"json", R"({"error":"bad key"})", "s3cr3t", R"("{\"error\":\"bad key\"}")"},
                    ShowCase{"terminal controls and line breaks", "\x1b[2J\x1b]0;title\a\r\nnext\x7f", "s3cr3t",
                             R"("\x1b[2J\x1b]0;title\a\r\nnext\x7f")"},
                    ShowCase{"C1 control and invalid UTF-8",
                             "\xC2\x9B"
                             "1m \xFF\xC3",
                             "s3cr3t", R"("\u009b1m \xff\xc3")"},
                    ShowCase{"every occurrence of the secret", "s3cr3t and s3cr3ts3cr3t", "s3cr3t",
                             R"("******** and ****************")"},
                    ShowCase{"the secret as the request body encodes it", R"({"client_secret":"a\u003cb\"c"})",
                             "a<b\"c", R"("{\"client_secret\":\"********\"}")"},
                    ShowCase{"no secret, nothing masked", "a**b", "", R"("a**b")"},
                    ShowCase{"exactly 512 bytes", std::string(512, 'x'), "s", "\"" + std::string(512, 'x') + "\""},
                    ShowCase{"513 bytes", std::string(513, 'x'), "s",
                             "\"" + std::string(512, 'x') + "\"... (513 bytes in all)"},
                    ShowCase{"cut before a character that does not fit", std::string(510, 'x') + kEuro, "s",
                             "\"" + std::string(510, 'x') + "\"... (513 bytes in all)"},
                    ShowCase{"masked before cut, length as received", std::string(600, 's'), "ss",
                             "\"" + std::string(512, '*') + "\"... (600 bytes in all)"}),
    [](const testing::TestParamInfo<ShowCase>& info) { return CaseName(info.param.label); });

// Joins the two kinds of masking that the tables check apart: by member name, and by the secret's
// own value under a name, "note", that says nothing about credentials.
TEST(ShowOutsideText, MasksCredentialMembersAndTheSecretCountingTheTextAsItArrived) {
  // A 201 that issues a token: the token is valid, and the message must not carry it.
  const std::string body = R"({"token":"eyJhbGciOi.fresh.sig","client_secret":"s3cr3t","note":"s3cr3t"})";
  EXPECT_EQ(ShowOutsideText(body, "s3cr3t"),
            R"("{\"token\":\"********\",\"client_secret\":\"********\",\"note\":\"********\"}")");
  // With no secret passed, the member's name alone must trigger the mask. The body is 17 + 600 + 2
  // = 619 bytes, over the limit, but masking leaves 27, so nothing is cut and no byte count is
  // added.
  const std::string long_body = R"({"access_token":")" + std::string(600, 'a') + R"("})";
  EXPECT_EQ(ShowOutsideText(long_body, ""), R"("{\"access_token\":\"********\"}")");
}

// Works on text, not on a parsed document, since the input may be a web page or a body cut short.
// Everything outside the masked values has to come back byte for byte, including blanks and the
// escapes inside names.
TEST(WithoutCredentialValues, MasksTheValueOfEveryCredentialMemberAndNothingElse) {
  struct Case {
    const char* text;
    // The whole expected text. A masked string keeps its quotes and a masked number gets none, so
    // the result is meant for reading and need not be JSON any more.
    const char* masked;
  };
  // A string counts as a name only when it stands as a member's name, which is why ["token","abc"]
  // is left alone. Below a credential name, strings and numbers are masked at every depth, but
  // true, false and null stay, and masking stops where that value ends: "after" keeps its text. An
  // unfinished string is masked up to the end of the text, with no closing quote added.
  const Case cases[] = {
      {R"({"token":"abc"})", R"({"token":"********"})"},
      // Names vary in case and separators; any depth.
      {R"({"data":{"Access-Token":"A","refreshToken":"R","ID_TOKEN":"I","expires_in":300}})",
       R"({"data":{"Access-Token":"********","refreshToken":"********","ID_TOKEN":"********","expires_in":300}})"},
      {R"([{"client.secret":"s"},{"Password":"p","user":"u"},{"x-api-key":"k"},{"passwd":"q"}])",
       R"([{"client.secret":"********"},{"Password":"********","user":"u"},{"x-api-key":"********"},{"passwd":"********"}])"},
      // Escapes in a name are read as JSON reads them; the value's own escapes go with it.
      {R"({"tok\u0065n":"a\"b\\c"})", R"({"tok\u0065n":"********"})"},
      // KELVIN SIGN, escaped and as it is: case-blind, it reads "k".
      {R"({"to\u212Aen":"a","to)"
       "\xE2\x84\xAA"
       R"(en":"b"})",
       R"({"to\u212Aen":"********","to)"
       "\xE2\x84\xAA"
       R"(en":"********"})"},
      // An object or array value: every string and number inside, at any depth.
      {R"({"secret":{"value":"v","n":5,"ok":true,"more":["w",{"x":null}]},"after":"kept"})",
       R"({"secret":{"value":"********","n":********,"ok":true,"more":["********",{"x":null}]},"after":"kept"})"},
      {R"({"password":123456,"token":null,"id_token":false})",
       R"({"password":********,"token":null,"id_token":false})"},
      // Blanks where JSON allows them stay as they were.
      {"{ \"Token\" :\n \"abc\" , \"error\" : \"invalid_token\" }",
       "{ \"Token\" :\n \"********\" , \"error\" : \"invalid_token\" }"},
      // Not JSON as a whole: a page quoting a member, a body cut short.
      {R"(<pre>{"refresh_token": "r-1"}</pre>)", R"(<pre>{"refresh_token": "********"}</pre>)"},
      {R"({"token":"abc)", R"({"token":"********)"},
      // A credential word as a value, or a string that is no member name, is kept.
      {R"({"error":"token","message":"bad password"})", R"({"error":"token","message":"bad password"})"},
      {R"(["token","abc"])", R"(["token","abc"])"},
      {"<h1>502 Bad Gateway</h1>", "<h1>502 Bad Gateway</h1>"},
      {"", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed input
  // tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(WithoutCredentialValues(c.text), c.masked) << c.text;
}

// --- credentials before the first change ---------------------------------------

TEST(CheckCredentials, HalfAnAPIKeyIsRefusedNamingTheMissingOption) {
  // Secret and ID must be given together or not at all. A token does not excuse half a key: "t"
  // with only an ID is refused just as an ID alone is.
  struct Case {
    const char* token;
    const char* id;
    const char* secret;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", "", "", nullptr},
      {"t", "", "", nullptr},
      {"", "i", "s", nullptr},
      // A given token wins over a whole key: nothing is exchanged.
      {"t", "i", "s", nullptr},
      {"", "", "s", "an API key secret is given without --api-key-id: give the key's client ID with --api-key-id"},
      {"t", "", "s", "an API key secret is given without --api-key-id: give the key's client ID with --api-key-id"},
      {"", "i", "",
       "--api-key-id is given without its secret: give it with --api-key-secret-file (or --api-key-secret)"},
      {"t", "i", "",
       "--api-key-id is given without its secret: give it with --api-key-secret-file (or --api-key-secret)"},
  };
  // A new Config for each row keeps one row's credentials from reaching the next.
  for (const Case& c : cases) {
    orvane::installer::Config config;
    config.GatewayToken = c.token;
    config.APIKeyID = c.id;
    config.APIKeySecret = c.secret;
    const orvane::Status checked = config.CheckCredentials();
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      // Has to be an ASSERT because the next line reads the error, which an accepted Status does
      // not hold. It ends the whole test, so later rows do not run; the streamed values name the
      // row.
      ASSERT_FALSE(checked) << c.token << "/" << c.id << "/" << c.secret;
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

// --- proxy choice --------------------------------------------------------------

TEST(ProxySettingsFromEnvironment, UpperCaseFirstLowerCaseWhenEmptyLoopbackAlwaysExempt) {
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1,::ffff:127.0.0.0/104";
  // Each name's value from before the test is saved at its first Set and put back at the end of
  // scope, so the repeated Sets below still restore the original, even if an assertion fails.
  ScopedEnvironment environment;
  environment.Set("HTTPS_PROXY", "http://upper:1");
  environment.Set("https_proxy", "http://lower:2");
  // Set but empty, not unset: an empty upper-case variable must give way to the lower-case one, as
  // the "lower.test" below shows.
  environment.Set("NO_PROXY", "");
  environment.Set("no_proxy", "lower.test");
  environment.Set("ALL_PROXY", "http://all:3");
  environment.Set("all_proxy", "http://all:3");
  auto read = ProxySettingsFromEnvironment();
  EXPECT_EQ(read.proxy, "http://upper:1");
  EXPECT_EQ(read.no_proxy, "lower.test," + std::string(kLoopback));

  // Swaps the roles: now the proxy falls back to lower case while the exemption list comes from
  // upper case. The two choices are made independently.
  environment.Set("HTTPS_PROXY", "");
  environment.Set("NO_PROXY", "upper.test");
  read = ProxySettingsFromEnvironment();
  EXPECT_EQ(read.proxy, "http://lower:2");
  EXPECT_EQ(read.no_proxy, "upper.test," + std::string(kLoopback));

  // ALL_PROXY is not a source of the HTTPS proxy; "*" stays alone, as
  // libcurl reads it as "everything" only then.
  environment.Set("https_proxy", std::nullopt);
  environment.Set("NO_PROXY", "*");
  read = ProxySettingsFromEnvironment();
  // HTTPS_PROXY is still empty from the step before and https_proxy is now unset, while ALL_PROXY
  // still names a proxy; the empty result shows that it was not used.
  EXPECT_EQ(read.proxy, "");
  EXPECT_EQ(read.no_proxy, "*");
  environment.Set("NO_PROXY", std::nullopt);
  environment.Set("no_proxy", std::nullopt);
  // With neither variable set the list is the loopback entries alone, without a leading comma.
  EXPECT_EQ(ProxySettingsFromEnvironment().no_proxy, kLoopback);
}

// --- connection set-up limits ------------------------------------------------

// A TCP listener on 127.0.0.1 that never accepts: the kernel still completes
// connections into its queue until the queue is full.
class Listener {
 public:
  // Binds to port 0, so the kernel picks a free port and tests running side by side do not
  // collide. A failed step is recorded as a test failure instead of thrown, and construction
  // carries on.
  explicit Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot create a socket";
      return;
    }
    // Zeroing leaves sin_port at 0, which asks bind for any free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: bind assigns the port, and getsockname then writes it into address. A
    // failing call skips those after it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot set up a listener";
    }
    // Kept in host byte order for printing in Gateway(); FillQueue turns it back with htons.
    port_ = ntohs(address.sin_port);
  }
  // Closes the queued clients and the listening socket. Afterwards nothing listens on the port,
  // which the refused-connection test relies on.
  ~Listener() {
    for (int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  // Fills the accept queue so that further connection attempts get no answer.
  void FillQueue() {
    // One connection is enough for a backlog of 0, because Linux still lets one wait in such a
    // queue. This blocking connect returns without any Accept, since the kernel completes the
    // connection itself. With a larger backlog a single call would not fill the queue.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
      ADD_FAILURE() << "cannot create a socket";
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot fill the queue";
    }
    // Stored even after a failed connect, so that the destructor closes it in either case.
    clients_.push_back(client);
  }
  // Blocks until a connection is waiting. The descriptor returned belongs to the caller, as it is
  // not added to clients_; it is -1 on failure.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string Gateway() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // -1 means there is no socket, and the destructor then leaves it alone.
  int fd_ = -1;
  int port_ = 0;
  // Client ends opened by FillQueue, owned here until the destructor closes them.
  std::vector<int> clients_;
};

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Builds the URL as the error messages quote it, taking the path from the same constant as the
// installer, so a changed path needs no change here.
std::string tokenURL(const std::string& gateway) {
  return "https://" + gateway + std::string(orvane::installer::kTokenPath);
}

// A full queue makes the kernel leave new attempts unanswered instead of refusing them, so only
// the limit can end the call. The Listener must have backlog 0 and be filled before the fetch;
// otherwise the connection would be made and the handshake limit would be tested instead.
TEST(FetchGatewayToken, ConnectLimit) {
  Listener listener(0);
  listener.FillQueue();
  const auto start = steady_clock::now();
  const auto token =
      FetchGatewayToken(listener.Gateway(), "id", "secret", ExchangeLimits{milliseconds(1000), milliseconds(1000)});
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "token exchange request failed: Post \"" + tokenURL(listener.Gateway()) +
                                         "\": connection not established within 1s");
  // Only the lower bound is checked: ending early would mean something other than the limit
  // stopped the call, while a busy machine may end it late.
  EXPECT_GE(steady_clock::now() - start, milliseconds(1000));
}

// The handshake gets its own clock once the connection stands: a limit of 1 s
// for connecting must not cut a handshake that may take 2 s.
TEST(FetchGatewayToken, HandshakeLimitStartsAfterConnect) {
  // Nothing is accepted, but with room in the queue the kernel completes the connection, so the
  // client sends its handshake and waits for a reply that never comes.
  Listener listener(8);  // connects at once, never speaks TLS
  const auto start = steady_clock::now();
  const auto token =
      FetchGatewayToken(listener.Gateway(), "id", "secret", ExchangeLimits{milliseconds(1000), milliseconds(2000)});
  ASSERT_FALSE(token.has_value());
  // The second limit, 2000 ms, is the one named, which proves that the first, 1000 ms, ended with
  // the connection.
  EXPECT_EQ(token.error().Message(), "token exchange request failed: Post \"" + tokenURL(listener.Gateway()) +
                                         "\": TLS handshake timeout after 2s");
  EXPECT_GE(steady_clock::now() - start, milliseconds(2000));
}

// HTTP/2 is offered in the TLS handshake, with HTTP/1.1 as the fallback.
TEST(FetchGatewayToken, OffersHTTP2ThroughALPN) {
  // The fetch and the server side both block, so accepting and reading run on a second thread.
  // Closing the connection after one read ends the handshake, and the fetch returns with a
  // failure, as the test expects.
  Listener listener(8);
  std::string client_hello;
  std::thread server([&] {
    const int connection = listener.Accept();
    char buffer[4096];
    const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
    if (received > 0) client_hello.assign(buffer, static_cast<std::size_t>(received));
    ::close(connection);
  });
  const auto token = FetchGatewayToken(listener.Gateway(), "id", "secret");
  // Must come before client_hello is read: the thread writes that string, and joining makes the
  // write complete and visible here.
  server.join();
  EXPECT_FALSE(token.has_value());
  // ALPN lists each protocol after a byte with its length: 1 + 2 for h2 and 1 + 8 for http/1.1
  // make 12 bytes. Finding them in one run also proves the order, h2 first. The first handshake
  // message is not encrypted, so the bytes can be searched directly.
  EXPECT_NE(client_hello.find(std::string("\x02h2\x08http/1.1", 12)), std::string::npos);
}

TEST(FetchGatewayToken, RefusedConnectionIsARequestFailure) {
  std::string gateway;
  {
    // The inner scope ends before the fetch, which frees the port while its number stays in
    // gateway: an address that was just valid and now has no listener.
    Listener closed(1);
    gateway = closed.Gateway();
  }
  const auto token = FetchGatewayToken(gateway, "id", "secret");
  ASSERT_FALSE(token.has_value());
  // Compares only up to the URL, leaving the wording of the cause open.
  EXPECT_TRUE(
      token.error().Message().starts_with("token exchange request failed: Post \"" + tokenURL(gateway) + "\": "))
      << token.error().Message();
}

// The blank makes the host invalid, so no server is needed. The check stops before the URL, so it
// does not fix how a malformed gateway is quoted, only that the error is reported as a failed
// request.
TEST(FetchGatewayToken, MalformedGatewayIsARequestFailure) {
  const auto token = FetchGatewayToken("bad host", "id", "secret");
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Message().starts_with("token exchange request failed: ")) << token.error().Message();
}

}  // namespace
