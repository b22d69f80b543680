/*
 * Checks entity IDs from both ends: which texts the validator takes, and that what the generator
 * makes has the canonical form and passes that same validator. The white-space trimmer is tested
 * on its own, with no ID involved. The two tables need no fixture, and each row's input is printed
 * when it fails.
 */
#include "installer/entity/entity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/text.hpp"

using orvane::installer::generateEntityID;
using orvane::installer::isValidUUID;

TEST(IsValidUUID, AcceptedAndRejectedForms) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Length picks the form: 32 bare digits, 36 with hyphens, 38 with one outer character on each
  // side, 45 with the urn:uuid: prefix. The rows with a 0 in place of a hyphen keep length 36, so
  // only the position check can reject them.
  const Case cases[] = {
      {"0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"0123ABCD-4567-89AB-CDEF-0123456789AB", true},
      {"0123abcd-4567-11ab-cdef-0123456789ab", true},  // version 1 is fine
      {"0123abcd456789abcdef0123456789ab", true},
      {"{0123abcd-4567-89ab-cdef-0123456789ab}", true},
      {"x0123abcd-4567-89ab-cdef-0123456789aby", true},  // outer characters are not examined
      {"urn:uuid:0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"URN:Uuid:0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"", false},
      {"0123abcd-4567-89ab-cdef-0123456789a", false},    // 35
      {"0123abcd-4567-89ab-cdef-0123456789abc", false},  // 37
      {"0123abcd04567-89ab-cdef-0123456789ab", false},   // hyphen missing at 8
      {"0123abcd-4567089ab-cdef-0123456789ab", false},   // at 13
      {"0123abcd-4567-89ab0cdef-0123456789ab", false},   // at 18
      {"0123abcd-4567-89ab-cdef00123456789ab", false},   // at 23
      {"0123abcg-4567-89ab-cdef-0123456789ab", false},   // not hexadecimal
      {"0123abcd456789abcdef0123456789ag", false},
      {"urn:uuid-0123abcd-4567-89ab-cdef-0123456789ab", false},
      {"{0123abcd-4567-89ab-cdef-0123456789ab", false},  // 37
      {" 0123abcd-4567-89ab-cdef-0123456789ab", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUUID(c.text), c.valid) << c.text;
}

TEST(GenerateEntityID, CanonicalVersion4LowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    orvane::Result<std::string> id = generateEntityID();
    ASSERT_TRUE(id);
    // Stops the test on a wrong length, since the fixed indexes below would otherwise read past a
    // short string.
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4') << *id;
    // The top two bits of this digit are the variant, binary 10, which leaves 8 to b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    for (size_t j = 0; j < id->size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ((*id)[j], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find((*id)[j]), std::string::npos) << *id;
      }
    }
    EXPECT_TRUE(isValidUUID(*id));
    seen.insert(*id);
  }
  // A set drops duplicates, so one repeated ID would give 199.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  using orvane::support::TrimSpace;
  struct Case {
    std::string text, trimmed;
  };
  // U+00A0 is the bytes C2 A0 in UTF-8, so a lone A0 is no character and must survive, while the
  // blank before it goes.
  const Case cases[] = {
      {"  id \t\r\n\n", "id"},
      {"\v\fid", "id"},
      {"\u00a0id\u3000", "id"},
      {"\u2028\u2000id\u200a\u0085", "id"},
      {"\ufeffid", "\ufeffid"},  // a byte-order mark is not white space
      {"\u200bid", "\u200bid"},  // nor is a zero-width space
      {"i d", "i d"},
      {" \xa0", "\xa0"},  // an invalid byte is kept
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.text;
}
