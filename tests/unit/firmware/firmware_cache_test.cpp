/*
 * Tests the on-disk firmware cache: where its directory lies given XDG_DATA_HOME and HOME, how a
 * cached image is found, and how cleanup deletes other versions' files. A lookup reads each
 * firmware-*.json manifest and uses the version inside it to name the matching
 * firmware-<version>.bin. Each test builds its files in a fresh vl::test::TempDir, so every
 * expectation depends only on the names and contents written here.
 */
#include "firmware/firmware_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "test_support.hpp"

namespace fs = std::filesystem;
using vl::firmware::cleanup_firmware_cache;
using vl::firmware::find_cached_firmware;
using vl::firmware::firmware_manifest_to_json;

namespace {

// Builds a valid manifest whose version is the given text and whose notes are "notes " plus that
// text, so a test can tell which manifest was read; the other four fields are fixed filler.
std::string manifest_text(const std::string& version) {
    return firmware_manifest_to_json({version, "notes " + version, "d", "s", 1, "https://x/"});
}

// Collects the bare file names at one directory level, so a cleanup result compares as a set
// whatever order the iterator yields them in.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename());
    return names;
}

}  // namespace

// An absolute XDG_DATA_HOME wins, while an unset, empty or relative one falls back to
// HOME/.local/share; with HOME unset or empty there is no directory, so the result is nullopt.
TEST(FirmwareCacheDir, FollowsTheDataHomeRules) {
    struct Case {
        const char* data_home;
        const char* home;
        std::optional<std::string> dir;
    } cases[] = {
        {"/data", "/home/u", "/data/com.velmorandi.link/firmware"},
        {nullptr, "/home/u", "/home/u/.local/share/com.velmorandi.link/firmware"},
        {"", "/home/u", "/home/u/.local/share/com.velmorandi.link/firmware"},
        {"relative", "/home/u", "/home/u/.local/share/com.velmorandi.link/firmware"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    // Each case sets or unsets both variables before the call, so nothing from the previous case
    // leaks into the answer.
    for (const auto& c : cases) {
        c.data_home ? ::setenv("XDG_DATA_HOME", c.data_home, 1) : ::unsetenv("XDG_DATA_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        auto dir = vl::firmware::firmware_cache_dir("com.velmorandi.link");
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.dir);
    }
}

TEST(FindCachedFirmware, TheVersionInsideTheManifestNamesTheImage) {
    vl::test::TempDir dir;
    // A missing directory gives nullopt, and the lookup does not create it.
    EXPECT_EQ(find_cached_firmware(dir / "missing"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // The manifest's file name says 1.2 but it holds 1.3, so the image looked for is
    // firmware-1.3.bin; firmware-1.2.bin alone finds nothing.
    vl::test::write_file(dir / "firmware-1.2.json", manifest_text("1.3"));
    vl::test::write_file(dir / "firmware-1.2.bin", "img");
    EXPECT_EQ(find_cached_firmware(dir.path()), std::nullopt);
    vl::test::write_file(dir / "firmware-1.3.bin", "img");
    auto found = find_cached_firmware(dir.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, "1.3");
    EXPECT_EQ(found->notes, "notes 1.3");
}

TEST(FindCachedFirmware, PassesOverFilesThatAreNotManifests) {
    vl::test::TempDir dir;
    vl::test::write_file(dir / "firmware-2.0.bin", "img");
    // Each entry must be passed over: a string with a raw 0xff byte, text after the JSON, a
    // document cut at 30 characters, a wrong-case prefix, an extra ending and a different prefix.
    const std::pair<const char*, std::string> unusable[] = {
        {"firmware-a.json",
         "{\"version\":\"2.0\",\"notes\":\"\xff\",\"pub_date\":\"d\",\"sha256\":"
         "\"s\",\"size\":1,\"url\":\"u\"}"},
        {"firmware-b.json", manifest_text("2.0") + " trailing"},
        {"firmware-c.json", manifest_text("2.0").substr(0, 30)},
        {"Firmware-d.json", manifest_text("2.0")},
        {"firmware-e.json.bak", manifest_text("2.0")},
        {"other-f.json", manifest_text("2.0")},
    };
    for (const auto& [name, text] : unusable)
        vl::test::write_file(dir / name, text);
    // A directory with a manifest-like name must be passed over too, not read as a file.
    fs::create_directories(dir / "firmware-g.json");
    EXPECT_EQ(find_cached_firmware(dir.path()), std::nullopt);

    // Adding one well-formed manifest makes the lookup succeed, so the earlier nullopt came from
    // the skipped entries and not from the image.
    vl::test::write_file(dir / "firmware-h.json", manifest_text("2.0"));
    EXPECT_EQ(find_cached_firmware(dir.path()).value().version, "2.0");
}

TEST(CleanupFirmwareCache, DeletesOtherVersionsByPrefixAndEndingOnly) {
    vl::test::TempDir dir;
    for (const char* name :
         {"firmware-1.2.bin", "firmware-1.2.json", "firmware-1.2.bin.tmp", "firmware-1.3.bin",
          "firmware-1.3.json", "firmware-1.3.bin.tmp", "firmware-notes.txt", "Firmware-1.1.bin",
          "other.bin", "firmware-x.tmp", "firmware-beta.json"})
        vl::test::write_file(dir / name, "x");
    fs::create_directories(dir / "firmware-old.bin/inner");
    fs::create_directories(dir / "firmware-empty.json");

    // Keeping 1.3 deletes the other versions' firmware-* files ending in .bin, .json or .tmp
    // (1.2's three files, firmware-x.tmp, firmware-beta.json). It keeps other endings, a
    // wrong-case prefix, other prefixes, and directories with matching names, even a non-empty
    // one.
    cleanup_firmware_cache(dir.path(), "1.3");
    EXPECT_EQ(
        names_in(dir.path()),
        (std::set<std::string>{"firmware-1.3.bin", "firmware-1.3.json", "firmware-1.3.bin.tmp",
                               "firmware-notes.txt", "Firmware-1.1.bin", "other.bin",
                               "firmware-old.bin", "firmware-empty.json"}));

    // A missing cache directory is not an error, and cleanup does not create it.
    cleanup_firmware_cache(dir / "missing", "1.3");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}
