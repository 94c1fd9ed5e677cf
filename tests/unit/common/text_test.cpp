#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using vl::common::parse_number;
using vl::common::trim;
using vl::common::utf8_lossy;
using vl::common::utf8_strict;

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"  abc \t\r\n", "abc"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},            // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8x\xC2\x85", "x"},            // LINE SEPARATOR, NEXT LINE
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE stays
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},        // BOM is not white space
        {"\x0B\x0C x", "x"},
        {"", ""},
        {" \t ", ""},
        {"a b", "a b"},
        {"\xFF x \xFF", "\xFF x \xFF"},            // invalid bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(ParseNumber, AcceptsPlusAndAsciiDigitsWithinRange) {
    EXPECT_EQ(parse_number<std::uint32_t>("42"), 42u);
    EXPECT_EQ(parse_number<std::uint32_t>("+7"), 7u);
    EXPECT_EQ(parse_number<std::uint32_t>("0004294967295"), 4294967295u);
    EXPECT_EQ(parse_number<std::uint8_t>("255"), 255u);
    for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "++1", "4294967296", "1e3", "0x10",
                                 "\xD9\xA3"})  // ARABIC-INDIC DIGIT THREE
        EXPECT_FALSE(parse_number<std::uint32_t>(bad).has_value()) << bad;
    EXPECT_FALSE(parse_number<std::uint8_t>("256").has_value());
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A character cut at the end is one replacement.
    EXPECT_EQ(utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(Utf8, StrictRejectsAnyInvalidByte) {
    EXPECT_EQ(utf8_strict("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_FALSE(utf8_strict("h\xC3").has_value());
    EXPECT_FALSE(utf8_strict("\xED\xA0\x80").has_value());
}
