/*
 * Checks each rule as a table of inputs with their expected results. The rules covered are which
 * SSIDs are accepted and how a 0–255 signal quality is taken from the text that netsh and nmcli
 * print.
 */
#include "link/wifi.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The acceptance test of SSIDs and the parsers of both Wi-Fi tools, built on every system.
TEST(IsValidSsid, PrintableAsciiUpTo32BytesWithoutQuotes) {
    // Each input SSID is paired with whether is_valid_ssid must accept it.
    struct Case {
        std::string ssid;
        bool valid;
    };
    // The table sets the limits: 32 bytes pass and 33 fail, and a space or tilde passes. An empty
    // string, a double quote, a tab, a NUL, DEL and bytes above 0x7f all fail. The NUL case uses
    // the length-taking constructor (5 bytes), because a plain literal would stop at the NUL and
    // test "nul" instead.
    const Case cases[] = {
        {"Kelvo-1234", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"Kelvo net", true},
        {" ~", true},
        {"", false},
        {"say \"hi\"", false},
        {"tab\there", false},
        {"Kelv\xc3\xb6", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
    };
    // Streaming c.ssid into the failure message names the case that went wrong.
    for (const auto& c : cases)
        EXPECT_EQ(vl::link::is_valid_ssid(c.ssid), c.valid) << c.ssid;
}

TEST(ParseNetshSignalQuality, FirstSignalLineWithAColonDecides) {
    struct Case {
        const char* output;
        std::optional<std::uint8_t> quality;
    };
    // The value must fit std::uint8_t: 255 parses, while 256 or a minus sign give nullopt. A
    // leading plus, leading zeros, blanks before the percent sign and a doubled percent sign are
    // all accepted. The first line labelled Signal that has a colon decides, even when its value
    // is bad, so "strong" hides the 60 below it. A line without a colon is passed over, the label
    // is case sensitive, a no-break or ideographic space around it is trimmed, and a second colon
    // ends the number.
    const Case cases[] = {
        {"    Signal                 : 87%\r\n", 87},
        {"Signal : 100%", 100},
        {"  Signal :  87 %  \n", 87},
        {"Signal: +007%%\n", 7},
        {"Signal: 255%\n", 255},
        {"Signal: 256%\n", std::nullopt},
        {"Signal: -5%\n", std::nullopt},
        {"Signal: +%\n", std::nullopt},
        {"Signal: %\n", std::nullopt},
        {"Signal: strong\nSignal: 60%\n", std::nullopt},
        {"Signal strength unknown\nSignal : 42%\n", 42},
        {"Signal : 42 : 7\n", 42},
        {"signal : 42%\n", std::nullopt},
        {"SSID : Kelvo\n  Signal\u00a0: 42%\n", 42},
        {"\u3000Signal : 42%\u3000\n", 42},
        {"Name : wlan0\nState : disconnected\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::link::parse_netsh_signal_quality(c.output), c.quality) << c.output;
}

TEST(ParseNmcliSignalQuality, TheAccessPointInUseDecides) {
    struct Case {
        const char* output;
        std::optional<std::uint8_t> quality;
    };
    // The nmcli lines are IN-USE:SIGNAL pairs. Only a line starting with "*" counts, and a
    // trailing carriage return is ignored. The first starred line decides even when its value is
    // not a number, so "*:abc" hides "*:50".
    const Case cases[] = {
        {":54\n*:87\n:30\n", 87},     {"*:100", 100},         {"*:87\r\n", 87},
        {":54\n:30\n", std::nullopt}, {"*:\n", std::nullopt}, {"*:abc\n*:50\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::link::parse_nmcli_signal_quality(c.output), c.quality) << c.output;
}
