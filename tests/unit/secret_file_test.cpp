/*
 * Hands contents held in memory to SecretFromContent and checks either the value it gives or the
 * exact text of its refusal. No file is read: the quoted path passed along only names the source
 * in messages.
 */
#include "support/secret_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::support::kMaxSecretBytes;
using orvane::support::SecretFromContent;

TEST(SecretFromContent, OneLineWithoutItsLineFeedOrARefusalNamingTheSource) {
  struct Case {
    std::string content;
    std::string value;  // empty: refused with `error`
    std::string error;
  };
  // A value of exactly kMaxSecretBytes passes and one byte more is refused. The NUL row gives its
  // length, 6, as a plain literal would stop at "tok".
  const Case cases[] = {
      {"tok-1\n", "tok-1", ""},
      {"tok-1", "tok-1", ""},
      // Only one line feed goes; blanks and backslashes are the value's own.
      {" pa\\ss word \n", " pa\\ss word ", ""},
      {std::string(kMaxSecretBytes, 'x'), std::string(kMaxSecretBytes, 'x'), ""},
      {std::string(kMaxSecretBytes - 1, 'x') + "\n", std::string(kMaxSecretBytes - 1, 'x'), ""},
      {"tok-1\n\n", "", "\"/root/t\" holds more than one line"},
      {"tok-1\nsecond\n", "", "\"/root/t\" holds more than one line"},
      {"\ntok-1", "", "\"/root/t\" holds more than one line"},
      {"tok-1\r\n", "", "\"/root/t\" holds a carriage return"},
      {std::string("tok\0-1", 6), "", "\"/root/t\" holds a NUL byte"},
      {"", "", "\"/root/t\" is empty"},
      {"\n", "", "\"/root/t\" is empty"},
      {std::string(kMaxSecretBytes + 1, 'x'), "", "\"/root/t\" holds more than 65536 bytes, more than any credential"},
  };
  for (const Case& c : cases) {
    const orvane::Result<std::string> got = SecretFromContent(c.content, "\"/root/t\"");
    // Empty contents are themselves refused, so an empty value can mark a refusal without hiding a
    // valid result.
    if (c.value.empty()) {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.value);
    }
  }
}

}  // namespace
