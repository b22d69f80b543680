#include "support/quote.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "test_support.hpp"

namespace {

using orvane::testing_support::CaseName;

using orvane::support::QuoteText;

struct QuoteCase {
  // Must differ from row to row, since GoogleTest refuses two tests of one suite with the same
  // name.
  const char* label;
  // A std::string, so that a row can hold a NUL: "other control bytes" gives its length, 4,
  // because a plain literal would end at its first byte.
  std::string input;
  // Includes the surrounding double quotes, so empty input expects two characters.
  std::string quoted;
};

// GoogleTest finds this by argument-dependent lookup and uses it in place of a dump of the
// struct's bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.label; }

class QuoteTextTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTextTable, MatchesGoStrconvQuote) {
  EXPECT_EQ(QuoteText(GetParam().input), GetParam().quoted) << GetParam().label;
}

// Expected texts are what Go's strconv.Quote gives for the same bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTextTable,
    testing::Values(
        QuoteCase{"empty", "", R"("")"}, QuoteCase{"plain ascii", "parse error 42 'x' ~", R"("parse error 42 'x' ~")"},
        QuoteCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"other control bytes", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        QuoteCase{"delete", "\x7f", R"("\x7f")"},
        QuoteCase{"C1 control is a code point, not a byte", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"lone continuation and high bytes", "\x80\xff\xfe", R"("\x80\xff\xfe")"},
        QuoteCase{"invalid byte between letters", "a\xffz", R"("a\xffz")"},
        QuoteCase{"truncated two-byte", "\xc3", R"("\xc3")"},
        QuoteCase{"truncated three-byte", "\xe2\x82", R"("\xe2\x82")"},
        QuoteCase{"truncated four-byte then ascii", "\xf0\x9f\x98z", R"("\xf0\x9f\x98z")"},
        QuoteCase{"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
        QuoteCase{"overlong slash", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuoteCase{"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"encoded U+FFFD is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"no-break space", "\xc2\xa0", R"("\u00a0")"}, QuoteCase{"soft hyphen", "\xc2\xad", R"("\u00ad")"},
        QuoteCase{"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"printable non-ascii unchanged", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        QuoteCase{"four-byte emoji unchanged", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"plane-14 language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return CaseName(info.param.label); });

}  // namespace
