/*
 * Tests the JSON form of the six-field firmware manifest record, covering the writer's exact
 * compact output and the reader. The reader takes the keys in any order and skips unknown ones. It
 * also accepts a six-element array in field order and returns an error text for anything else.
 * Error texts are checked for wording such as "invalid type: … expected …", "missing field `…`"
 * and "duplicate field `…`", which names what was found and where.
 */
#include "firmware/firmware_manifest.hpp"

#include <gtest/gtest.h>

using vl::firmware::firmware_manifest_from_json;
using vl::firmware::firmware_manifest_to_json;
using vl::firmware::FirmwareManifest;

namespace {

// The notes carry a newline and quotes so the writer's escaping shows in the expected text; the
// size is 20 MiB, as 20 × 1048576 = 20971520.
const FirmwareManifest kManifest{"1.4.2",      "Notes\n\"quoted\"",
                                 "2026-12-01", std::string(64, 'a'),
                                 20971520,     "https://r.example/fw.bin"};

}  // namespace

TEST(FirmwareManifest, WritesTheSixKeysCompactlyInFieldOrder) {
    // Keys come in field order with no spaces, and reading the written text back must give an
    // equal record.
    EXPECT_EQ(firmware_manifest_to_json(kManifest),
              "{\"version\":\"1.4.2\",\"notes\":\"Notes\\n\\\"quoted\\\"\",\"pub_date\":"
              "\"2026-12-01\",\"sha256\":\"" +
                  std::string(64, 'a') +
                  "\",\"size\":20971520,\"url\":\"https://r.example/fw.bin\"}");
    EXPECT_EQ(firmware_manifest_from_json(firmware_manifest_to_json(kManifest)).value(), kManifest);
}

TEST(FirmwareManifest, AcceptsAnyOrderUnknownKeysRepeatedOrNotAndTheArrayForm) {
    // Surrounding whitespace is allowed, and unknown values are skipped whole even when nested and
    // holding repeated keys. The array form needs no keys, and size may reach the 64-bit unsigned
    // maximum.
    const char* accepted[] = {
        R"( {"url":"u","size":7,"sha256":"s","pub_date":"p","notes":"n","version":"v"} )",
        R"({"version":"v","channel":{"x":{"y":1,"y":2}},"notes":"n","pub_date":"p",
            "sha256":"s","extra":[null,true],"size":7,"url":"u"})",
        "\n[\"v\",\"n\",\"p\",\"s\",7,\"u\"]\t",
        R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":18446744073709551615,"url":"u"})",
        // Keys beyond the six are skipped however often they come.
        R"({"":1,"":2,"version":"v","notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u",
            "channel":"beta","channel":null})",
    };
    for (const char* text : accepted) {
        auto manifest = firmware_manifest_from_json(text);
        // The reader's error text is printed beside the failing input.
        ASSERT_TRUE(manifest.has_value()) << text << ": " << manifest.error();
        EXPECT_EQ(manifest->version, "v");
        EXPECT_EQ(manifest->url, "u");
    }
    // Only the first text is checked for size, since the fourth holds the 64-bit maximum instead
    // of 7.
    EXPECT_EQ(firmware_manifest_from_json(accepted[0])->size, 7u);
}

TEST(FirmwareManifest, ANulByteEndsNothing) {
    // The JSON reader underneath stops at a NUL byte; the record must not.
    std::string text =
        R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u"})";
    ASSERT_TRUE(firmware_manifest_from_json(text).has_value());
    // The two-argument string constructor keeps "\0x" at length 2, which a C-string constructor
    // would cut at the NUL, adding nothing.
    for (const std::string& tail : {std::string(1, '\0'), std::string("\0x", 2)}) {
        auto manifest = firmware_manifest_from_json(text + tail);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_FALSE(manifest.error().empty());
    }
}

TEST(FirmwareManifest, TypeFaultsSayWhatWasFound) {
    struct Case {
        const char* value;
        const char* found;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"-7", "integer `-7`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"2.5", "floating point `2.5`"},
        {"3.0", "floating point `3.0`"},
        {"1e300", "floating point `1e+300`"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        // Only "version" is given, so the reported fault is that field's type, not the missing
        // fields that follow it.
        const std::string text = std::string(R"({"version":)") + c.value + "}";
        auto manifest = firmware_manifest_from_json(text);
        ASSERT_FALSE(manifest.has_value()) << text;
        // 3.0 stays floating point rather than becoming an integer, and 1e300 is shown back in
        // exponent form as 1e+300.
        EXPECT_EQ(manifest.error(), std::string("invalid type: ") + c.found + ", expected a string")
            << text;
    }
    // A top-level string, neither object nor array, names the record type that was expected.
    auto not_a_record = firmware_manifest_from_json(R"("v")");
    ASSERT_FALSE(not_a_record.has_value());
    EXPECT_EQ(not_a_record.error(), "invalid type: string \"v\", expected struct FirmwareManifest");
}

// size rejects negatives, fractions, strings and 18446744073709551616, which is one past the
// 64-bit maximum. A five-element array, trailing text, a second object, empty input and a raw 0xff
// byte in a string all fail as well.
TEST(FirmwareManifest, RejectsMissingDuplicateAndMistypedFields) {
    struct Case {
        const char* text;
        const char* error;  // a part of the description
    } cases[] = {
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":7})",
         "missing field `url`"},
        {R"({"version":"v","version":"w","notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u"})",
         "duplicate field `version`"},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u","url":"u"})",
         "duplicate field `url`"},
        {R"({"version":1,"notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u"})",
         "invalid type"},
        {R"({"version":"v","notes":null,"pub_date":"p","sha256":"s","size":7,"url":"u"})",
         "invalid type"},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":-1,"url":"u"})",
         "invalid type"},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":1.5,"url":"u"})",
         "invalid type"},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":18446744073709551616,"url":"u"})",
         "invalid type"},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":"7","url":"u"})",
         "invalid type"},
        {"\"a string\"", "expected struct FirmwareManifest"},
        {"[\"v\",\"n\",\"p\",\"s\",7]", "struct FirmwareManifest"},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u"} x)", ""},
        {R"({"version":"v","notes":"n","pub_date":"p","sha256":"s","size":7,"url":"u"}{})", ""},
        {"", ""},
        {"{\"version\":\"\xff\",\"notes\":\"n\",\"pub_date\":\"p\",\"sha256\":\"s\",\"size\":7,"
         "\"url\":\"u\"}",
         ""},
    };
    for (const auto& c : cases) {
        auto manifest = firmware_manifest_from_json(c.text);
        ASSERT_FALSE(manifest.has_value()) << c.text;
        // The expected text only needs to appear somewhere in the error; an empty one matches any
        // error, so those cases just require a non-empty description.
        EXPECT_NE(manifest.error().find(c.error), std::string::npos) << manifest.error();
        EXPECT_FALSE(manifest.error().empty());
    }
}
