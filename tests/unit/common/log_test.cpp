/*
 * Tests the logger through a capturing sink that configure installs in place of the default
 * output. Filter cases check which level and target pairs produce a record. Further tests check
 * the global level gate, the record layout, the UTC timestamp and when colour codes appear. A
 * final test reads both settings from the environment and writes to stderr. Each check
 * reconfigures the logger first, because configure replaces the filter, style and sink together.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vl::log {
namespace {

// Stores each formatted record as a separate string; the sink appends under the mutex, so
// concurrent writes cannot interleave.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> records;

    Sink sink() {
        // The lambda holds a pointer to this Captured, which must outlive any write made while its
        // sink is configured.
        return [this](std::string_view r) {
            std::lock_guard lock(mutex);
            records.emplace_back(r);
        };
    }
};

// Defaults to the style "never" with no terminal, so records carry no escape codes unless a Style
// case asks for them.
void configure_capture(Captured& into, std::optional<std::string> filter,
                       std::optional<std::string> style = "never", bool terminal = false) {
    configure({std::move(filter), std::move(style), into.sink(), terminal});
}

constexpr std::string_view kConn = "velmorandi_link::connection";
constexpr std::string_view kMain = "velmorandi_link";
constexpr std::string_view kWifi = "velmorandi_link::wifi";

// written is true when exactly one record must appear for this level and target, and false when
// none may.
struct Probe {
    Level level;
    std::string_view target;
    bool written;
};

struct FilterCase {
    const char* name;
    std::optional<std::string> filter;
    std::vector<Probe> probes;
};

class Filter : public testing::TestWithParam<FilterCase> {};

TEST_P(Filter, WritesExactlyTheRecordsItSelects) {
    // Each probe gets a new Captured and a fresh configure, so its count starts at zero and no
    // earlier probe affects it.
    for (const auto& probe : GetParam().probes) {
        Captured out;
        configure_capture(out, GetParam().filter);
        write(probe.level, probe.target, "probe {}", 1);
        EXPECT_EQ(out.records.size(), probe.written ? 1u : 0u)
            << "level " << static_cast<int>(probe.level) << " target " << probe.target;
    }
}

// With no usable directive (unset, empty, only commas, or every directive invalid), only errors
// pass. A bare level applies to every target. A target without a level allows every level. A
// target matches any target that begins with its text. The longest match decides: with
// connection=error and velmorandi_link=info, info on the connection target is refused while info
// on the wifi target passes. With no fallback level, an unmatched target such as "other" is
// refused even at error level.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    testing::Values(
        FilterCase{"Unset",
                   std::nullopt,
                   {{Level::Info, kMain, false},
                    {Level::Warn, kConn, false},
                    {Level::Error, kConn, true},
                    {Level::Error, "anything", true}}},
        FilterCase{"Empty", "", {{Level::Warn, kMain, false}, {Level::Error, kWifi, true}}},
        FilterCase{
            "OnlyCommas", " , ,", {{Level::Warn, kMain, false}, {Level::Error, kMain, true}}},
        FilterCase{"NoValidDirective",
                   "velmorandi_link=loud,a=b=c",
                   {{Level::Warn, kMain, false}, {Level::Error, kMain, true}}},
        FilterCase{
            "LevelAlone",
            "INFO",
            {{Level::Info, kMain, true}, {Level::Warn, kWifi, true}, {Level::Debug, kConn, false}}},
        FilterCase{"LevelNamesIgnoreCase",
                   "debug",
                   {{Level::Debug, kWifi, true}, {Level::Trace, kWifi, false}}},
        FilterCase{"OneTargetNoFallback",
                   "velmorandi_link::connection=DEBUG",
                   {{Level::Debug, kConn, true},
                    {Level::Error, kConn, true},
                    {Level::Trace, kConn, false},
                    {Level::Error, kMain, false},
                    {Level::Error, kWifi, false}}},
        FilterCase{"TargetAloneIsEveryLevel",
                   "velmorandi_link::wifi",
                   {{Level::Trace, kWifi, true}, {Level::Error, kConn, false}}},
        FilterCase{
            "TargetWithFallback",
            "warn,velmorandi_link::connection=trace",
            {{Level::Trace, kConn, true}, {Level::Warn, kWifi, true}, {Level::Info, kWifi, false}}},
        FilterCase{"LongestTargetDecides",
                   "velmorandi_link::connection=error,velmorandi_link=info",
                   {{Level::Info, kConn, false},
                    {Level::Error, kConn, true},
                    {Level::Info, kWifi, true},
                    {Level::Info, kMain, true},
                    {Level::Debug, kMain, false},
                    {Level::Error, "other", false}}},
        FilterCase{"LongestTargetDecidesWhateverTheOrder",
                   "velmorandi_link=info,velmorandi_link::connection=error",
                   {{Level::Info, kConn, false}, {Level::Info, kWifi, true}}},
        FilterCase{"TargetMatchesByItsBeginning",
                   "velmorandi_link::conn=debug",
                   {{Level::Debug, kConn, true}, {Level::Debug, kWifi, false}}},
        FilterCase{"OffForATarget",
                   "info,velmorandi_link::wifi=off",
                   {{Level::Error, kWifi, false}, {Level::Info, kConn, true}}},
        FilterCase{"OffAlone", "OFF", {{Level::Error, kMain, false}}},
        FilterCase{"InvalidDirectiveSkippedOthersKept",
                   "velmorandi_link::wifi=loud,velmorandi_link::connection=info",
                   {{Level::Info, kConn, true}, {Level::Error, kWifi, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// level_enabled reports the highest level any directive lets through. With no filter that is
// error. connection=DEBUG gives debug. A bare target in "warn,velmorandi_link::wifi" enables trace
// even though the fallback is warn. off disables everything.
TEST(Log, GlobalMaximumFollowsTheFilter) {
    Captured out;
    configure_capture(out, std::nullopt);
    EXPECT_TRUE(level_enabled(Level::Error));
    EXPECT_FALSE(level_enabled(Level::Warn));
    configure_capture(out, "velmorandi_link::connection=DEBUG");
    EXPECT_TRUE(level_enabled(Level::Debug));
    EXPECT_FALSE(level_enabled(Level::Trace));
    configure_capture(out, "warn,velmorandi_link::wifi");
    EXPECT_TRUE(level_enabled(Level::Trace));
    configure_capture(out, "off");
    EXPECT_FALSE(level_enabled(Level::Error));
}

// Each record starts with a bracketed UTC stamp. The level name is padded to five characters and
// followed by a space, then the target, "] " and the message. Continuation lines are indented by
// four spaces, and each record ends with a newline.
TEST(Log, RecordLayout) {
    Captured out;
    configure_capture(out, "trace");
    info(kConn, "[conn] {} devices", 3);
    warn(kMain, "first\nsecond\nthird");
    ASSERT_EQ(out.records.size(), 2u);
    const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out.records[0], m, stamp)) << out.records[0];
    // The stamp must open the record, not merely appear somewhere in it.
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(out.records[0].substr(m.length(0)),
              "INFO  velmorandi_link::connection] [conn] 3 devices\n");
    ASSERT_TRUE(std::regex_search(out.records[1], m, stamp));
    EXPECT_EQ(out.records[1].substr(m.length(0)),
              "WARN  velmorandi_link] first\n    second\n    third\n");
}

TEST(Log, TimestampIsCurrentUtc) {
    Captured out;
    configure_capture(out, "error");
    std::time_t before = std::time(nullptr);
    error(kMain, "x");
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(out.records.size(), 1u);
    std::tm tm{};
    // The offset of 1 skips the opening bracket; timegm reads the fields as UTC, and seconds
    // resolution is why the result is compared with the times taken around the call.
    ASSERT_NE(strptime(out.records[0].c_str() + 1, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
    std::time_t stamped = timegm(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

// colour is whether the record must contain an ESC byte.
struct StyleCase {
    const char* name;
    std::optional<std::string> style;
    bool terminal;
    bool colour;
};

class Style : public testing::TestWithParam<StyleCase> {};

TEST_P(Style, ColourOnlyForTheExactWordsElseAutomatic) {
    Captured out;
    configure_capture(out, "info", GetParam().style, GetParam().terminal);
    info(kMain, "hello");
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].find('\x1b') != std::string::npos, GetParam().colour)
        << out.records[0];
    EXPECT_NE(out.records[0].find("velmorandi_link"), std::string::npos);
    EXPECT_NE(out.records[0].find("hello\n"), std::string::npos);
}

// Only the exact lowercase words "always" and "never" override the terminal flag. Capitalised,
// upper-case, padded, empty, unset and "auto" values all follow it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Style,
    testing::Values(StyleCase{"AlwaysNoTerminal", "always", false, true},
                    StyleCase{"NeverOnTerminal", "never", true, false},
                    StyleCase{"CapitalAlwaysIsAutomaticOff", "Always", false, false},
                    StyleCase{"CapitalAlwaysIsAutomaticOn", "Always", true, true},
                    StyleCase{"UpperNeverIsAutomatic", "NEVER", true, true},
                    StyleCase{"AutoWord", "auto", true, true},
                    StyleCase{"EmptyIsAutomatic", "", false, false},
                    StyleCase{"UnsetOnTerminal", std::nullopt, true, true},
                    StyleCase{"UnsetNoTerminal", std::nullopt, false, false},
                    StyleCase{"PaddedAlways", " always", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// configure_from_env takes the filter and style from the two variables and writes to stderr, which
// gtest captures here. The variables are unset before the checks, so a failed check does not leave
// them set for later tests.
TEST(Log, ReadsBothVariablesFromTheEnvironment) {
    ::setenv(kFilterVariable, "velmorandi_link::wifi=info", 1);
    ::setenv(kStyleVariable, "never", 1);
    testing::internal::CaptureStderr();
    configure_from_env();
    info(kWifi, "from env");
    info(kConn, "not selected");
    std::string written = testing::internal::GetCapturedStderr();
    ::unsetenv(kFilterVariable);
    ::unsetenv(kStyleVariable);
    EXPECT_NE(written.find("INFO  velmorandi_link::wifi] from env\n"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("not selected"), std::string::npos);
    // The style "never" holds even though stderr may be a terminal.
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vl::log
