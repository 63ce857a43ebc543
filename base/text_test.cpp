/*
 * Checks the text helpers by example. Validity and blankness share one table of cases. The coding
 * tests pin exact outputs: which characters percent_encode leaves plain, that unpadded base64url
 * comes out shorter, and that the decoder refuses "+" and "=" padding.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Utf8, ValidityAndBlankness) {
    struct Case {
        std::string_view text;
        bool valid;
        bool blank;
    };
    // Invalid text is expected to be not blank as well. C0 A0 is a space spelled in two bytes, so
    // it is overlong, and ED A0 80 encodes a surrogate.
    Case const CASES[] = {
        {"", true, true},
        {" \t\r\n", true, true},
        {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true, true}, // no-break space, ideographic space, line separator
        {" x ", true, false},
        {"\xE2\x80\x8B", true, false},  // zero-width space is not White_Space
        {"\xC0\xA0", false, false},     // overlong
        {"\xED\xA0\x80", false, false}, // surrogate
        {"\xFF", false, false},
        {"\xE2\x82", false, false}, // truncated
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(is_blank(c.text), c.blank);
    }
}

TEST(HtmlEscaped, WritesOnlyTheFourMarkupCharactersAsReferences) {
    EXPECT_EQ(html_escaped(R"(<a href="x?a=1&b=2">it's</a>)"),
              "&lt;a href=&quot;x?a=1&amp;b=2&quot;&gt;it's&lt;/a&gt;");
    EXPECT_EQ(html_escaped("quorvel://localhost/caf\xc3\xa9"), "quorvel://localhost/caf\xc3\xa9");
}

TEST(PercentCoding, RoundTripsAndLeavesBrokenEscapes) {
    // "%zz" and the trailing "%4" stay literal, and lower-case hex escapes decode like upper-case
    // ones.
    EXPECT_EQ(percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
    EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
    // Unreserved punctuation is encoded too, because only the keep argument spares a byte.
    EXPECT_EQ(percent_encode("a b-._~/\xE2\x82\xAC"), "a%20b%2D%2E%5F%7E%2F%E2%82%AC");
    EXPECT_EQ(percent_encode("a/b c", "/"), "a/b%20c");
}

TEST(Base64Url, EncodesWithoutPaddingAndRefusesOtherAlphabets) {
    // Two bytes give three characters with no padding.
    EXPECT_EQ(base64url_encode(std::string_view("\xFB\xFF", 2)), "-_8");
    EXPECT_EQ(base64url_encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64url_decode("Zm9vYg"), "foob");
    EXPECT_FALSE(base64url_decode("Zm9v+g"));
    EXPECT_FALSE(base64url_decode("Zm9vYg=="));
}

} // namespace
} // namespace quorvel
