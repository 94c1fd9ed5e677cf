/*
 * Tests the version parser, which splits a text on dots into 32-bit numbers, and the comparison
 * that says whether a device version is older than a cached one.
 */
#include "firmware/firmware_version.hpp"

#include <gtest/gtest.h>

using vl::firmware::is_version_older;
using vl::firmware::parse_version;

TEST(FirmwareVersion, ReadsPiecesAsNumbersAndEverythingElseAsZero) {
    // A piece that is not plain digits (optionally after a leading +) reads as 0, as does one
    // above 4294967295; an empty text still gives one piece.
    const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
        {"1.2.10", {1, 2, 10}},
        {"1..3", {1, 0, 3}},
        {"1.2.", {1, 2, 0}},
        {"", {0}},
        {"+4.5", {4, 5}},
        {"V1.2", {0, 2}},
        {"1.2.3-rc1", {1, 2, 0}},
        {"4294967296", {0}},
        {"4294967295", {4294967295u}},
        {".", {0, 0}},
        {"007.-1.+", {7, 0, 0}},
        {" 1", {0}},
    };
    for (const auto& [text, parts] : cases)
        EXPECT_EQ(parse_version(text), parts) << text;
}

TEST(FirmwareVersion, DeviceIsOlderOnlyAtTheFirstSmallerPosition) {
    struct Case {
        const char* device;
        const char* cached;
        bool older;
    } cases[] = {
        {"1.2", "1.10", true},     {"1.2.9", "1.3", true},    {"1.2.3", "1.2", false},
        {"1.2", "1.2.0", false},   {"1.4", "1.4.0", false},   {"1.4.1", "1.4.2", true},
        {"1.4.2", "1.4.2", false}, {"V1.4.2", "1.0.0", true}, {"2.0", "1.9.9", false},
        {"1", "1.0.1", true},      {"", "0.0.1", true},       {"4294967295", "4294967296", false},
    };
    // Missing positions count as 0, so 1.2 equals 1.2.0. 4294967296 parses to 0, which makes the
    // device's 4294967295 the newer one.
    for (const auto& c : cases)
        EXPECT_EQ(is_version_older(c.device, c.cached), c.older) << c.device << " vs " << c.cached;
}
