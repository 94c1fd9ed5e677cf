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
        {"\xC2\xA0x\xE3\x80\x80", "x"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8x\xC2\x85", "x"},  // LINE SEPARATOR, NEXT LINE
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE stays
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // BOM is not white space
        {"\x0B\x0C x", "x"},
        {"", ""},
        {" \t ", ""},
        {"a b", "a b"},
        {"\xFF x \xFF", "\xFF x \xFF"},  // invalid bytes are kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.in), c.out) << c.in;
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
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A character cut at the end is one replacement.
    EXPECT_EQ(utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
}

// ASCII is scanned eight bytes at a time: every sequence at every offset around a word's end,
// followed by a run long enough to take the word path again, and at the very end.
TEST(Utf8, LossyIsTheSameAtEveryOffsetOfAWord) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // valid three bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four bytes
        {"\xFF", fffd},                            // never valid
        {"\xE2\x82", fffd},                        // cut short
        {"\xF0\x9F\x98", fffd},                    // cut short
        {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate
        {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},       // valid, then cut short
    };
    for (const auto& c : cases)
        for (std::size_t lead = 0; lead <= 17; ++lead) {
            const std::string head(lead, 'a');
            EXPECT_EQ(utf8_lossy(head + c.in + "zzzzzzzzz"), head + c.out + "zzzzzzzzz") << lead;
            EXPECT_EQ(utf8_lossy(head + c.in), head + c.out) << lead;
            EXPECT_EQ(vl::common::is_valid_utf8(head + c.in), c.in == c.out) << lead;
        }
}

TEST(Utf8, StrictRejectsAnyInvalidByte) {
    EXPECT_EQ(utf8_strict("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_FALSE(utf8_strict("h\xC3").has_value());
    EXPECT_FALSE(utf8_strict("\xED\xA0\x80").has_value());
}
