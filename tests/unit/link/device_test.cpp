/*
 * Tests the wrapper around the bundled usbip tool. It covers parsing the port listing into
 * AttachedPort records and JSON, and checking bus IDs before any run. It also covers the attach
 * and detach command lines, how exit code and output become an answer or an error, and the
 * warnings logged on failure. Runs must be killed at a deadline or on cancellation, and the driver
 * check decides from a version probe or a driver folder. The DeviceTest fixture points the
 * resource folder at a temporary directory, with a shell script standing in for the tool, and
 * captures the device target's log records through a locked sink. The script appends each call's
 * arguments to a file before running the case's own body, so a test can both script the tool and
 * see how it was called.
 */
#include "link/device.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::link::AttachedPort;

namespace {

// Error text that every command and the path lookup return when no tool file exists.
constexpr std::string_view kNotFound = "usbip.exe not found \u2014 reinstall Velmorandi Link";

// Signal 0 only probes for the process. A failure with ESRCH means no process with this pid is
// left.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Drives a coroutine to completion on the test thread and returns its value.
template <class T>
T run(asio::awaitable<T> coro) {
    return vl::test::run_coro(std::move(coro));
}

// A program folder with a fake tool at resources/usbip that records every call, one line of
// bracketed arguments each, and then runs the test's own script body.
class DeviceTest : public ::testing::Test {
  protected:
    // The sink may run on pool threads in the concurrency tests, so each append takes the mutex.
    // The filter lets through the device target's warnings.
    void SetUp() override {
        app_.resource_dir_ = dir_.path();
        vl::log::configure({.filter = "velmorandi_link::device=warn",
                            .style = "never",
                            .sink = [this](std::string_view record) {
                                std::lock_guard lock(log_mutex_);
                                log_.emplace_back(record);
                            }});
    }
    // Restoring the default configuration drops the sink. The sink captures this fixture and would
    // otherwise outlive it.
    void TearDown() override { vl::log::configure({}); }

    std::filesystem::path tool_path() const { return dir_ / "resources" / "usbip"; }
    std::filesystem::path calls_path() const { return dir_ / "calls"; }

    // The prefix appends one line per call with each argument in brackets, so attach -r h -b 1-1
    // is recorded as [attach][-r][h][-b][1-1]. Appending keeps the calls from earlier runs in the
    // same test, and rewriting the script changes only the body that follows.
    void tool(std::string_view body) {
        vl::test::write_script(tool_path(),
                               "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; "
                               "echo; } >> '" +
                                   calls_path().string() + "'\n" + std::string(body));
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(vl::test::read_file(calls_path()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    // Attach takes its remote host from this shared status, so the tests build one per call.
    vl::runtime::SharedHandle<vl::link::ConnectionStatus> status(std::string host) {
        vl::link::ConnectionStatus s;
        s.host = std::move(host);
        return vl::runtime::make_shared_value(std::move(s));
    }

    vl::test::TempDir dir_;
    vl::test::RecordingAppHandle app_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// ---- port listing ---------------------------------------------------------------------------

TEST(ParseUsbipPortList, Blocks) {
    // A block opens at a trimmed line made of Port, a space, and an unsigned number that fits 32
    // bits, followed by a colon. Leading zeros, a plus sign and spaces before the colon are
    // allowed. A later valid port line replaces an open block, while an invalid one is skipped and
    // leaves the block open. The name is the block's last other line; headers, empty lines and
    // arrow lines never count, but a lower-case or unspaced Port line does.
    struct Case {
        const char* name;
        std::string output;
        std::vector<AttachedPort> expected;
    } cases[] = {
        {"an address line must begin with the arrow",
         "Imported USB devices\n====================\n"
         "Port 00: <Port in Use> at High Speed(480Mbps)\n"
         "       SanDisk Corp. : Cruzer Blade (0781:5567)\n"
         "       1-1 -> usbip://192.168.8.1:3240/1-1.2\n"
         "           -> remote bus/dev 001/004\n",
         {}},  // "1-1 -> usbip" does not begin with the arrow
        {"address line at the start of the trimmed line",
         "Port 00: <Port in Use> at High Speed(480Mbps)\r\n"
         "       SanDisk Corp. : Cruzer Blade (0781:5567)\r\n"
         "       -> usbip://192.168.8.1:3240/1-1.2\r\n"
         "           -> remote bus/dev 001/004\r\n",
         {{0, "1-1.2", "192.168.8.1", "SanDisk Corp. : Cruzer Blade (0781:5567)"}}},
        {"leading zeros", "Port 0007: x\n-> usbip://h/1-1\n", {{7, "1-1", "h", ""}}},
        {"plus sign and spaces", "Port  +12 : x\n-> usbip://h/1-1\n", {{12, "1-1", "h", ""}}},
        {"no description", "Port 3:\n-> usbip://10.0.0.2:3240/2-1\n", {{3, "2-1", "10.0.0.2", ""}}},
        {"second description wins",
         "Port 1: a\nFirst\nSecond\n-> usbip://h:1/1-1\n",
         {{1, "1-1", "h", "Second"}}},
        {"one character is a name", "Port 1: a\nX\n-> usbip://h/1-1\n", {{1, "1-1", "h", "X"}}},
        {"address without slash ends the block",
         "Port 1: a\nName\n-> usbip://h:3240\n"
         "Name2\n-> usbip://h/1-1\n",
         {}},
        {"address before any port",
         "-> usbip://h/1-1\nPort 2: a\n-> usbip://g/2-2\n",
         {{2, "2-2", "g", ""}}},
        {"second port drops the first",
         "Port 1: a\nOne\nPort 2: b\n-> usbip://h/1-1\n",
         {{2, "1-1", "h", ""}}},
        {"number too big keeps the open port",
         "Port 1: a\nName\nPort 4294967296: b\n-> usbip://h/1-1\n",
         {{1, "1-1", "h", "Name"}}},
        {"largest number",
         "Port 4294967295: b\n-> usbip://h/1-1\n",
         {{4294967295u, "1-1", "h", ""}}},
        {"no colon keeps the open port",
         "Port 1: a\nName\nPort 2 b\n-> usbip://h/1-1\n",
         {{1, "1-1", "h", "Name"}}},
        {"not a number", "Port x: a\n-> usbip://h/1-1\n", {}},
        {"lower case port line is a name",
         "Port 1: a\nport 2: b\n-> usbip://h/1-1\n",
         {{1, "1-1", "h", "port 2: b"}}},
        {"Port without space is a name",
         "Port 1: a\nPortable disk\n-> usbip://h/1-1\n",
         {{1, "1-1", "h", "Portable disk"}}},
        {"never names",
         "Port 1: a\nName\nImported USB devices\n====\n-> remote bus/dev 001/004\n->x\n\n"
         "-> usbip://h/1-1\n",
         {{1, "1-1", "h", "Name"}}},
        {"short prefixes are names",
         "Port 1: a\nImport\n-> usbip://h/1-1\n",
         {{1, "1-1", "h", "Import"}}},
        {"empty host and bus ID", "Port 1: a\n-> usbip:///\n", {{1, "", "", ""}}},
        {"bus ID keeps further slashes",
         "Port 1: a\n-> usbip://h:1:2/a/b/\n",
         {{1, "a/b/", "h", ""}}},
        {"unicode white space is trimmed",
         "\u3000Port 5: a\u00a0\n\u2003-> usbip://h/1-1\u2028",
         {{5, "1-1", "h", ""}}},
        {"last line without line feed", "Port 1: a\n-> usbip://h/1-1", {{1, "1-1", "h", ""}}},
        {"output ends inside a block",
         "Port 1: a\nName\n-> usbip://h/1-1\nPort 2: b\nName\n",
         {{1, "1-1", "h", "Name"}}},
        {"two blocks",
         "Port 0: a\nA\n-> usbip://h/1-1\nPort 1: b\nB\n-> usbip://g/1-2\n",
         {{0, "1-1", "h", "A"}, {1, "1-2", "g", "B"}}},
        {"empty", "", {}},
        {"no port lines", "usbip: error: failed to open\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vl::link::parse_usbip_port_list(c.output), c.expected);
    }
}

// Keys come in record order: port, busid, host, product_name. The largest port prints in full, and
// quotes inside the name are escaped.
TEST(AttachedPortsToJson, KeysInRecordOrder) {
    EXPECT_EQ(vl::link::attached_ports_to_json({}), "[]");
    EXPECT_EQ(vl::link::attached_ports_to_json(
                  {{4294967295u, "1-1.2", "192.168.8.1", "Disk \"A\""}, {0, "", "", ""}}),
              "[{\"port\":4294967295,\"busid\":\"1-1.2\",\"host\":\"192.168.8.1\","
              "\"product_name\":\"Disk \\\"A\\\"\"},"
              "{\"port\":0,\"busid\":\"\",\"host\":\"\",\"product_name\":\"\"}]");
}

// The listing runs the tool with the single argument port and reads only standard output. It
// ignores the exit code and replaces the byte in the name that is not valid UTF-8.
TEST_F(DeviceTest, ListingRunsPortAndIgnoresExitCodeAndStandardError) {
    tool(
        "printf 'Port 00: <Port in Use> at High Speed(480Mbps)\\n"
        "       Disk \\377 Co.\\n"
        "       -> usbip://192.168.8.1:3240/1-1.2\\n'\n"
        "echo 'Port 9: junk' >&2\nexit 1\n");
    auto answer = run(vl::link::list_attached_ports(app_));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer,
              "[{\"port\":0,\"busid\":\"1-1.2\",\"host\":\"192.168.8.1\","
              "\"product_name\":\"Disk \xef\xbf\xbd Co.\"}]");
    EXPECT_EQ(calls(), std::vector<std::string>{"[port]"});
}

// With no port blocks on standard output the answer is an empty JSON array, not an error, even for
// a failing exit code.
TEST_F(DeviceTest, ListingOfNothingIsAnEmptyArray) {
    tool("echo 'usbip: error: no ports' >&2\nexit 2\n");
    EXPECT_EQ(run(vl::link::list_attached_ports(app_)), "[]");
}

// ---- bus IDs and the attach command line -----------------------------------------------------

TEST_F(DeviceTest, AcceptedBusIdsRunAttachAgainstTheStoredHost) {
    // The script echoes its fifth argument, which in attach -r host -b busid is the bus ID. The
    // answer is the trimmed standard output as a JSON string.
    tool("echo \"attached $5\"\n");
    for (std::string busid : {"1-1", "3-2.1", "12-3.4.5", "1-1.4", "12345678-1234.5.6.78"}) {
        SCOPED_TRACE(busid);
        // Every accepted sample stays within the 20-byte limit tested below.
        ASSERT_EQ(busid.size() <= 20, true);
        auto answer = run(vl::link::attach_device(app_, status("10.20.30.40"), busid));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, "\"attached " + busid + "\"");
        EXPECT_EQ(calls().back(), "[attach][-r][10.20.30.40][-b][" + busid + "]");
    }
}

TEST_F(DeviceTest, RejectedBusIdsNeverStartTheTool) {
    tool("exit 0\n");
    // Length is counted in bytes and checked before the format. The empty string, 21 well-formed
    // bytes, seven three-byte characters and 21 dashes all give the length error rather than a
    // format error.
    const std::string length = "Invalid bus ID length";
    std::string seven_wide;
    for (int i = 0; i < 7; ++i)
        seven_wide += "\u4e00";  // three bytes each
    struct Case {
        std::string busid;
        std::string error;
    } cases[] = {
        {"", length},
        {"123456789-1234.5.6.78", length},  // 21 bytes, well formed
        {seven_wide, length},
        {std::string(21, '-'), length},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Within the length limit, the accepted form is ASCII digits, a dash, ASCII digits, then
    // dot-and-digit groups. Anything else is a format error that quotes the input, including
    // surrounding spaces, a line feed, full-width digits or a plus sign.
    for (std::string bad : {"1-", "-1", "1-1.", "1-.1", "1--1", "1-1-1", "1.1-1", "a-1", " 1-1",
                            "1-1 ", "1-1\n", "\uff11-\uff11", "1", "1-1..2", "1-a", "+1-1"})
        all.push_back({bad, "Invalid bus ID format: " + bad});
    for (const auto& c : all) {
        SCOPED_TRACE(c.busid);
        auto answer = run(vl::link::attach_device(app_, status("192.168.8.1"), c.busid));
        EXPECT_EQ(answer, std::unexpected(c.error));
    }
    // No case reached the tool, so no call line was written.
    EXPECT_TRUE(calls().empty());
}

// ---- answers of attach and detach -------------------------------------------------------------

TEST_F(DeviceTest, AnswersFollowTheExitCode) {
    // Exit code 0 makes the trimmed standard output the answer, as a JSON string. Any other code
    // gives an error prefixed with the command. Its text is standard error when that has any,
    // otherwise standard output, kept untrimmed and with invalid bytes replaced.
    struct Case {
        const char* script;
        bool attach;
        std::expected<std::string, std::string> answer;
    } cases[] = {
        {"printf 'Attached 1-1\\r\\n'\n", true, "\"Attached 1-1\""},
        {"printf ' \\n'\n", true, "\"\""},
        {"printf 'out\\n'\nexit 1\n", true, std::unexpected("usbip attach failed: out\n")},
        {"printf 'out\\n'; printf '  err\\n' >&2\nexit 1\n", true,
         std::unexpected("usbip attach failed:   err\n")},
        {"exit 3\n", true, std::unexpected("usbip attach failed: ")},
        {"printf 'bad \\377\\n' >&2\nexit 1\n", true,
         std::unexpected("usbip attach failed: bad \xef\xbf\xbd\n")},
        {"printf 'Port 0 detached\\n'\n", false, "\"Port 0 detached\""},
        {"printf 'out\\n'\nexit 1\n", false, std::unexpected("usbip detach failed: out\n")},
        {"printf 'gone\\n' >&2\nexit 1\n", false, std::unexpected("usbip detach failed: gone\n")},
        {"exit 1\n", false, std::unexpected("usbip detach failed: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        tool(c.script);
        auto answer = c.attach ? run(vl::link::attach_device(app_, status("h"), "1-1"))
                               : run(vl::link::detach_device(app_, 0));
        EXPECT_EQ(answer, c.answer);
    }
}

// The page shows a failure only for a moment; the log keeps one record of each, with the tool's
// text.
TEST_F(DeviceTest, EachFailedAttachOrDetachLeavesOneWarning) {
    // Captures only the device target's warnings, so each case can check the message list after it
    // runs.
    vl::test::fake::LogCapture logs("velmorandi_link::device=warn");
    struct Case {
        const char* script;
        std::function<asio::awaitable<vl::link::DeviceAnswer>()> call;
        std::optional<std::string> warning;  // none: nothing logged
    } cases[] = {
        {"echo 'attaching needs administrator rights, and they could not be obtained' >&2\n"
         "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
         "exit 127\n",
         [&] { return vl::link::attach_device(app_, status("192.168.8.1"), "1-1.2"); },
         "[usbip] attach of 1-1.2 from 192.168.8.1 failed with exit code 127: attaching needs "
         "administrator rights, and they could not be obtained\n    Error executing command as "
         "another user: No authentication agent found."},
        {"echo 'usbip: error: port 4 not in use'\nexit 1\n",
         [&] { return vl::link::detach_device(app_, 4); },
         "[usbip] detach of port 4 failed with exit code 1: usbip: error: port 4 not in use"},
        {"exit 3\n", [&] { return vl::link::detach_device(app_, 0); },
         "[usbip] detach of port 0 failed with exit code 3"},
        {"exec sleep 1000\n",
         [&] { return vl::link::attach_device(app_, status("h"), "2-1", 200ms); },
         "[usbip] attach of 2-1 from h failed: usbip attach timed out (15s)"},
        {"echo 'a warning of its own' >&2\n",
         [&] { return vl::link::attach_device(app_, status("h"), "1-1"); }, std::nullopt},
        {"exit 1\n", [&] { return vl::link::list_attached_ports(app_); }, std::nullopt},
    };
    // Warnings accumulate across cases, so the expected list grows by one per failing call.
    // Multi-line tool text keeps its first line after the colon and indents each further line by
    // four spaces. A failure with no text has no colon part, and a run that times out says failed:
    // followed by the error.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        tool(c.script);
        run(c.call());
        if (c.warning) expected.push_back(*c.warning);
        EXPECT_EQ(logs.messages("WARN", "velmorandi_link::device"), expected);
    }
    // No other record was captured: neither the successful attach that wrote to standard error nor
    // the failing listing left one.
    EXPECT_EQ(logs.lines().size(), expected.size());
}

TEST_F(DeviceTest, DetachWritesThePortInDecimal) {
    tool("exit 0\n");
    // The port goes on the command line as plain decimal, up to the 32-bit maximum.
    for (std::uint32_t port : {0u, 7u, 4294967295u})
        run(vl::link::detach_device(app_, port));
    EXPECT_EQ(calls(), (std::vector<std::string>{"[detach][-p][0]", "[detach][-p][7]",
                                                 "[detach][-p][4294967295]"}));
}

// ---- the runner through the tool ------------------------------------------------------------

TEST_F(DeviceTest, AToolThatNeverEndsIsKilledAtTheDeadline) {
    auto pid_file = dir_ / "pid";
    // exec keeps the shell's pid, so the recorded pid belongs to the sleep the deadline must kill.
    tool("echo $$ > '" + pid_file.string() + "'\nexec sleep 1000\n");
    constexpr auto kLimit = 300ms;
    struct Case {
        const char* message;
        std::function<asio::awaitable<vl::link::DeviceAnswer>()> call;
    } cases[] = {
        {"usbip port listing timed out (15s)",
         [&] { return vl::link::list_attached_ports(app_, kLimit); }},
        {"usbip attach timed out (15s)",
         [&] { return vl::link::attach_device(app_, status("h"), "1-1", kLimit); }},
        {"usbip detach timed out (15s)", [&] { return vl::link::detach_device(app_, 1, kLimit); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove(pid_file);
        // The deadline cannot strike before the tool has written its pid, however slowly it
        // starts: the run stands still until then.
        std::optional<std::chrono::steady_clock::time_point> pid_seen;
        auto start = std::chrono::steady_clock::now();
        auto answer = vl::test::run_coro_held_until(c.call(), [&] {
            auto text = vl::test::read_file(pid_file);
            // Only a complete line ending in a line feed counts as the pid having been written.
            if (text.empty() || text.back() != '\n') return false;
            pid_seen = std::chrono::steady_clock::now();
            return true;
        });
        auto end = std::chrono::steady_clock::now();
        ASSERT_TRUE(pid_seen.has_value()) << "the tool never wrote its pid";
        // Each command reports its own time-out message.
        EXPECT_EQ(answer, std::unexpected(std::string(c.message)));
        EXPECT_GE(end - start, kLimit);
        // The run lasted at least the limit, yet ended within seconds of the pid appearing, long
        // before the 1000 s sleep.
        EXPECT_LT(end - *pid_seen, 10s) << "the tool never ends: only the deadline's kill ends it";
        auto pid =
            vl::common::parse_number<unsigned>(vl::common::trim(vl::test::read_file(pid_file)));
        ASSERT_TRUE(pid.has_value());
        // The tool's process no longer exists, so the deadline killed it rather than merely
        // stopping the wait.
        EXPECT_TRUE(process_gone(static_cast<pid_t>(*pid)));
    }
}

TEST_F(DeviceTest, MegabytesOnStandardErrorAloneDoNotBlockTheTool) {
    // 4194304 bytes go to standard error with nothing on standard output, and the tool can only
    // exit once they are all taken up. The 20 s deadline leaves room for that, and the error
    // carries every byte after its prefix.
    tool("head -c 4194304 /dev/zero | tr '\\0' 'e' >&2\nexit 1\n");
    auto answer = run(vl::link::attach_device(app_, status("h"), "1-1", 20s));
    ASSERT_FALSE(answer.has_value());
    const std::string prefix = "usbip attach failed: ";
    EXPECT_EQ(answer.error().size(), prefix.size() + 4194304);
    EXPECT_EQ(answer.error().substr(0, prefix.size() + 3), prefix + "eee");
}

TEST_F(DeviceTest, AMissingToolWarnsOnEveryCall) {
    auto path = (dir_ / "resources" / "usbip").string();
    // Each of the four calls logs this same warning with the expected path and returns the same
    // error. That includes the lookup itself.
    const std::string warning = "[usbip] Bundled usbip.exe not found at " + path;
    EXPECT_EQ(vl::link::usbip_exe_path(app_), std::unexpected(std::string(kNotFound)));
    EXPECT_EQ(run(vl::link::list_attached_ports(app_)), std::unexpected(std::string(kNotFound)));
    EXPECT_EQ(run(vl::link::attach_device(app_, status("h"), "1-1")),
              std::unexpected(std::string(kNotFound)));
    EXPECT_EQ(run(vl::link::detach_device(app_, 1)), std::unexpected(std::string(kNotFound)));
    auto records = log();
    ASSERT_EQ(records.size(), 4u);
    for (const auto& r : records) {
        EXPECT_NE(r.find(" WARN  velmorandi_link::device] " + warning + "\n"), std::string::npos)
            << r;
    }
}

// The lookup only checks that something exists at the path, so a folder passes. Running it fails
// with the system's permission error, which becomes both the answer and a single warning.
TEST_F(DeviceTest, AFolderInPlaceOfTheToolPassesTheLookupButCannotRun) {
    std::filesystem::create_directories(tool_path());
    EXPECT_EQ(vl::link::usbip_exe_path(app_), tool_path());
    const std::string failure = "Failed to run usbip.exe: Permission denied (os error 13)";
    EXPECT_EQ(run(vl::link::detach_device(app_, 1)), std::unexpected(failure));
    auto records = log();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(" WARN  velmorandi_link::device] [usbip] detach of port 1 failed: " +
                              failure + "\n"),
              std::string::npos)
        << records[0];
}

TEST_F(DeviceTest, UnknownResourceFolderIsReported) {
    app_.resource_dir_.clear();
    // With no resource folder, the lookup fails before it looks for the tool.
    auto path = vl::link::usbip_exe_path(app_);
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().starts_with("Failed to resolve resource dir: ")) << path.error();
}

// ---- the driver check --------------------------------------------------------------------------

TEST_F(DeviceTest, DriverCheckTakesTheProbeOrElseTheDriverTest) {
    auto driver = (dir_ / "sys" / "vhci_hcd");
    std::filesystem::create_directories(driver);
    const std::string present = driver.string();
    const std::string absent = (dir_ / "sys" / "nothing").string();
    // A successful version probe decides true on its own. A failing probe or a missing tool falls
    // back to whether the driver folder exists. The probe's output is ignored, and the answer is
    // the JSON literal true or false.
    struct Case {
        std::optional<std::string> script;  // none: no tool at all
        std::string driver;
        bool installed;
    } cases[] = {
        {"exit 0\n", absent, true},    {"exit 1\n", absent, false},
        {"exit 1\n", present, true},   {"echo noise; echo more >&2; exit 0\n", absent, true},
        {std::nullopt, present, true}, {std::nullopt, absent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.value_or("no tool") + " / " + c.driver);
        std::filesystem::remove(tool_path());
        std::filesystem::remove(calls_path());
        if (c.script) tool(*c.script);
        auto answer = run(vl::link::check_driver_installed(app_, 5s, c.driver));
        EXPECT_EQ(answer, c.installed ? "true" : "false");
        if (c.script) {
            EXPECT_EQ(calls(), std::vector<std::string>{"[version]"});
        }
    }
    // The two cases without a tool each add one warning.
    EXPECT_EQ(log().size(), 2u) << "a missing tool still warns";
}

TEST_F(DeviceTest, AnEarlyProbeServesTheFirstCheckOnlyAndStartsNoSecondRun) {
    const std::string absent = (dir_ / "nothing").string();
    auto gate = dir_ / "gate";
    // The probe waits for the gate, so the check must find the early run still going.
    tool("while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nexit 0\n");
    // EarlyProbe::start launches the version probe at once. take hands it out once and yields
    // nothing after that.
    auto early = vl::link::EarlyProbe::start(app_);
    auto first = early->take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(early->take()) << "a second check must probe afresh";
    // The gate opens only after the check has been handed the probe, so the check must wait on the
    // run already under way.
    vl::test::write_file(gate, "");
    EXPECT_EQ(run(vl::link::check_driver_installed(app_, 5s, absent, std::move(first))), "true");
    // The single version call shows the check reused the early probe instead of running the tool
    // again.
    EXPECT_EQ(calls(), std::vector<std::string>{"[version]"});

    // Without a tool the early probe answers false and the driver test decides.
    std::filesystem::remove(tool_path());
    auto none = vl::link::EarlyProbe::start(app_);
    // The early probe of a missing tool answers false, so the absent driver folder decides.
    EXPECT_EQ(run(vl::link::check_driver_installed(app_, 5s, absent, none->take())), "false");
    // With no early probe and no tool, the existing folder decides.
    EXPECT_EQ(run(vl::link::check_driver_installed(app_, 5s, dir_.path().string(), nullptr)),
              "true");
}

TEST_F(DeviceTest, ASlowProbeFallsBackToTheDriverTestAndRunsOn) {
    // The probes end only when the test lets them, after both answers; each leaves a line.
    auto done = dir_ / "probe-done";
    auto release = dir_ / "release";
    tool("while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\necho >> '" +
         done.string() + "'\nexit 0\n");
    auto driver = dir_ / "vhci_hcd";
    for (bool driver_present : {true, false}) {
        SCOPED_TRACE(driver_present);
        if (driver_present)
            std::filesystem::create_directories(driver);
        else
            std::filesystem::remove(driver);
        auto start = std::chrono::steady_clock::now();
        // The 200 ms limit expires while the probe waits for release, so the driver folder alone
        // decides.
        bool installed = run(vl::link::is_usbip_driver_installed(app_, 200ms, driver.string()));
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(installed, driver_present);
        EXPECT_GE(elapsed, 200ms);
        EXPECT_LT(elapsed, 30s);
    }
    // Neither probe has finished, so the answers did not wait for them.
    EXPECT_FALSE(std::filesystem::exists(done));
    // Both probes go on to their own end; nothing cancels them. The test waits for both: one
    // still looping when the folder goes would never see the release.
    vl::test::write_file(release, "");
    auto until = std::chrono::steady_clock::now() + 30s;
    // Two recorded calls and two lines in done show that both probes ran to their end after the
    // release.
    while (calls().size() < 2 || vl::test::read_file(done) != "\n\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(DeviceTest, ADriverCheckDroppedWithItsIoContextLeavesTheProbeHarmless) {
    auto done = dir_ / "probe-done";
    tool("sleep 0.3\necho > '" + done.string() + "'\nexit 0\n");
    {
        asio::io_context context;
        // The context runs only 50 ms of the check and is then destroyed, while the tool ends
        // after 0.3 s and writes done.
        asio::co_spawn(context, vl::link::is_usbip_driver_installed(app_, 5s, "/nonexistent"),
                       [](std::exception_ptr, bool) {});
        context.run_for(50ms);
    }
    auto until = std::chrono::steady_clock::now() + 5s;
    // The probe still runs to completion after its context is gone.
    while (!std::filesystem::exists(done)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);  // the probe's job answers into the abandoned race
}

// ---- concurrency and cancellation ---------------------------------------------------------------

TEST_F(DeviceTest, RunsAreNotSerialised) {
    // Each run waits until all three have started, so they can only finish together.
    auto gate = dir_ / "gate";
    std::filesystem::create_directories(gate);
    // Each run drops a file named by its pid into gate and loops until three exist, giving up with
    // exit 9 after 500 polls of 10 ms. If one tool ran at a time, three files would never appear
    // and the calls would fail.
    tool("touch '" + gate.string() +
         "/'$$\n"
         "i=0; while [ $(ls '" +
         gate.string() +
         "' | wc -l) -lt 3 ]; do\n"
         "  i=$((i+1)); [ $i -gt 500 ] && exit 9; sleep 0.01; done\n"
         "case $1 in\n"
         "  attach) echo \"attached $5 pid $$\" ;;\n"
         "  port) printf 'Port 1: x\\n-> usbip://h/9-9\\n' ;;\n"
         "esac\n");
    // Four workers leave room for all three commands to run at once.
    vl::runtime::WorkerPool workers(4);
    auto ex = workers.executor();
    auto connection = status("192.168.8.1");
    auto a = asio::co_spawn(ex, vl::link::attach_device(app_, connection, "1-1"), asio::use_future);
    auto b = asio::co_spawn(ex, vl::link::attach_device(app_, connection, "2-1"), asio::use_future);
    auto c = asio::co_spawn(ex, vl::link::list_attached_ports(app_), asio::use_future);
    auto first = a.get();
    auto second = b.get();
    auto listing = c.get();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(first->starts_with("\"attached 1-1 pid ")) << *first;
    EXPECT_TRUE(second->starts_with("\"attached 2-1 pid ")) << *second;
    // Different pids in the answers show two separate tool processes.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(listing, "[{\"port\":1,\"busid\":\"9-9\",\"host\":\"h\",\"product_name\":\"\"}]");
    // Exactly three runs happened, one per command.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(gate), {}), 3);
}

TEST_F(DeviceTest, ACommandLosingARaceKillsItsTool) {
    using namespace asio::experimental::awaitable_operators;
    auto pid_file = dir_ / "pid";
    // The tool records its pid and then execs a long sleep, so the attach can only end by being
    // cancelled.
    tool("echo $$ > '" + pid_file.string() + "'\nexec sleep 1000\n");
    vl::runtime::WorkerPool workers(2);
    // The other side wins once the tool has written its pid, so the kill is seen to land.
    auto tool_started = [&]() -> asio::awaitable<void> {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        for (auto text = vl::test::read_file(pid_file); text.empty() || text.back() != '\n';
             text = vl::test::read_file(pid_file)) {
            poll.expires_after(2ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
    };
    // The || operator finishes when either side does and cancels the other. Index 1 means the pid
    // poll won and the attach was cancelled.
    auto race = [&]() -> asio::awaitable<bool> {
        auto winner =
            co_await (vl::link::attach_device(app_, status("h"), "1-1", 60s) || tool_started());
        co_return winner.index() == 1;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(asio::co_spawn(workers.executor(), race(), asio::use_future).get());
    // Finishing well inside the attach's own 60 s limit shows that cancellation, not the deadline,
    // ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the tool's own limit is 60 s";
    auto pid = vl::common::parse_number<unsigned>(vl::common::trim(vl::test::read_file(pid_file)));
    ASSERT_TRUE(pid.has_value());
    // The cancelled attach killed its tool's process instead of leaving it running.
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*pid)));
}

}  // namespace
