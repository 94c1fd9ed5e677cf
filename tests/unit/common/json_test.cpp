/*
 * Checks the strict JSON reader and the compact writer. The reader must refuse a repeated key
 * within one object at any depth, any text after the document, empty input and invalid UTF-8. The
 * same key in separate objects is allowed. The writer must keep UTF-8 bytes as they are and escape
 * quotes, backslashes and control characters.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

using vl::common::parse_json_strict;
using vl::common::to_json_text;

TEST(StrictJson, RejectsDuplicatesAtAnyDepthAndTrailingText) {
    EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})").has_value());
    EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").has_value());
    EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})").has_value());
    EXPECT_FALSE(parse_json_strict(R"({"x":{"a":1,"a":1}})").has_value());
    EXPECT_FALSE(parse_json_strict(R"({"a":1} x)").has_value());
    EXPECT_FALSE(parse_json_strict("").has_value());
    // A lone 0xFF byte inside a string is invalid UTF-8, so the whole document is refused.
    EXPECT_FALSE(parse_json_strict("\"\xFF\"").has_value());
    // The reader underneath ends a document at a NUL byte: what follows it is trailing text.
    using namespace std::string_view_literals;
    EXPECT_FALSE(parse_json_strict("{\"a\":1}\0x"sv).has_value());
    EXPECT_FALSE(parse_json_strict("0\0"sv).has_value());
    EXPECT_FALSE(parse_json_strict("\0"sv).has_value());
}

TEST(StrictJson, WritesCompactUtf8) {
    vl::common::Json v = {{"name", "Caf\xC3\xA9 \"q\" \\ \x01"}};
    EXPECT_EQ(to_json_text(v), "{\"name\":\"Caf\xC3\xA9 \\\"q\\\" \\\\ \\u0001\"}");
}
