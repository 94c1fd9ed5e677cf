/*
 * Runs lookup_device_ssid against a local fake device that answers HTTP. It also runs the
 * nmcli-backed functions reconnect_wifi, read_signal_quality and get_signal_quality against a
 * shell script placed first on PATH. The FakeNmcli fixture puts its temporary directory in front
 * of PATH in SetUp and restores the old value in TearDown. Each script() call rewrites the script
 * and its canned output, while the args file keeps growing, with one argument per line and "--"
 * closing each run.
 */
#include "link/wifi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_kelvo.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;
using vl::test::FakeKelvo;
using vl::test::http_ok;

TEST(LookupDeviceSsid, TakesAValidSsidFromTheStatusPage) {
    struct Case {
        std::string body;
        std::optional<std::string> ssid;
    };
    // The "ssid" member must be a JSON string that passes is_valid_ssid. Whitespace around the
    // document is allowed, and with a repeated key the last one counts and must itself be a
    // string. A null, a missing key, an array, two documents, or anything after an embedded NUL
    // gives nullopt.
    const Case cases[] = {
        {R"({"ssid":"Kelvo-1234","version":"1.2"})", "Kelvo-1234"},
        {"  \n"
         R"({"ssid":"Kelvo net"})"
         "\n",
         "Kelvo net"},
        {R"({"ssid":"first","ssid":"last"})", "last"},
        {R"({"ssid":"first","ssid":7})", std::nullopt},
        {R"({"ssid":""})", std::nullopt},
        {R"({"ssid":")" + std::string(33, 'a') + R"("})", std::nullopt},
        {R"({"ssid":"a\"b"})", std::nullopt},
        {R"({"ssid":"Kelv\u00f6"})", std::nullopt},
        {R"({"ssid":null})", std::nullopt},
        {R"({"name":"Kelvo"})", std::nullopt},
        {R"(["Kelvo"])", std::nullopt},
        {R"({"ssid":"a"} {"ssid":"b"})", std::nullopt},
        // The JSON reader underneath would stop at the NUL and take what came before.
        {R"({"ssid":"KELVO-NUL"})"s + '\0' + R"({"more":1})", std::nullopt},
        {R"({"ssid":"KELVO-NUL"})"s + '\0', std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh server for each case keeps requests() down to this single lookup.
        FakeKelvo server;
        server.reply("GET /cgi-bin/status.cgi", http_ok(c.body));
        EXPECT_EQ(vl::link::lookup_device_ssid("127.0.0.1", {server.port(), 5s}), c.ssid) << c.body;
        ASSERT_EQ(server.requests().size(), 1u);
        // The head is expected as an HTTP/1.0 GET, with Host set to the address given and
        // Connection: close. It is compared without its closing blank line.
        EXPECT_EQ(server.requests()[0].head,
                  "GET /cgi-bin/status.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close");
    }
}

TEST(LookupDeviceSsid, NoAnswerIsNoSsid) {
    // unused_port gives a port where nothing listens, so the connection is refused and the lookup
    // yields nullopt.
    EXPECT_EQ(vl::link::lookup_device_ssid("127.0.0.1", {vl::test::unused_port(), 500ms}),
              std::nullopt);

    FakeKelvo silent;  // answers but never ends the stream: the receive time-out passes
    silent.reply("GET /cgi-bin/status.cgi", http_ok(R"({"ssid":"Kelvo"})"), /*hang=*/true);
    // The reply never ends, so the 200 ms receive limit is what ends the lookup, and a body that
    // was never completed yields no SSID.
    EXPECT_EQ(vl::link::lookup_device_ssid("127.0.0.1", {silent.port(), 200ms}), std::nullopt);
}

// A fake nmcli first on PATH: records its arguments one per line (and what it read from its
// standard input), prints `output` and exits with `code`.
class FakeNmcli : public ::testing::Test {
  protected:
    // getenv can return null, so an empty string is used then. The fake directory goes first so
    // its nmcli is found before any real one.
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    // Restoring PATH lets later tests find the real tools again.
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

    // The script appends its arguments plus a "--" marker to args, saves its standard input,
    // prints the canned output, writes noise to stderr and exits with `code`. The stderr line
    // checks that such chatter does not disturb the result.
    void script(std::string_view output, int code) {
        vl::test::write_file(dir_ / "output", output);
        vl::test::write_script(dir_ / "nmcli",
                               "d=$(dirname \"$0\")\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/args\"\n"
                               "echo -- >> \"$d/args\"\n"
                               "cat > \"$d/stdin\"\n"
                               "cat \"$d/output\"\n"
                               "echo noise >&2\n"
                               "exit " +
                                   std::to_string(code) + "\n");
    }
    std::string args() { return vl::test::read_file(dir_ / "args"); }

    vl::test::TempDir dir_;
    std::string old_path_;
};

TEST_F(FakeNmcli, ReconnectPassesTheSsidAsOneArgumentWithoutAShell) {
    script("", 4);
    // The SSID holds shell syntax. The expected args show it arrives as one unchanged argument, no
    // input is piped in, and the missing pwned file shows no shell ever ran it. The exit code 4
    // makes the command fail, which the call must survive.
    vl::link::reconnect_wifi("Kelvo net; $(touch pwned) `x`");
    EXPECT_EQ(args(), "connection\nup\nid\nKelvo net; $(touch pwned) `x`\n--\n");
    EXPECT_EQ(vl::test::read_file(dir_ / "stdin"), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(FakeNmcli, SignalQualityOfTheAccessPointInUse) {
    script(":40\n*:87\n:12\n", 0);
    EXPECT_EQ(vl::link::read_signal_quality(), 87);
    // The expected arguments amount to "nmcli -t -f IN-USE,SIGNAL device wifi".
    EXPECT_EQ(args(), "-t\n-f\nIN-USE,SIGNAL\ndevice\nwifi\n--\n");
    // get_signal_quality is a coroutine yielding the quality as JSON text, so run_coro drives it
    // to its end and "87" comes back as a string.
    EXPECT_EQ(vl::test::run_coro(vl::link::get_signal_quality()), "87");
}

TEST_F(FakeNmcli, SignalQualityIsNullOnFailureOrWithoutALine) {
    // Exit status 10 gives "null" even though the output has a starred line, so a failing exit
    // outweighs the output.
    script("*:87\n", 10);
    EXPECT_EQ(vl::test::run_coro(vl::link::get_signal_quality()), "null");
    script(":40\n", 0);
    EXPECT_EQ(vl::test::run_coro(vl::link::get_signal_quality()), "null");
    std::filesystem::remove(dir_ / "nmcli");
    // PATH now holds only the temporary directory, which no longer has nmcli, so the program
    // cannot be started at all.
    setenv("PATH", dir_.path().c_str(), 1);  // no nmcli anywhere
    EXPECT_EQ(vl::test::run_coro(vl::link::get_signal_quality()), "null");
}
