// usbip-privileged, a test build whose system tool is the recording fake beside this file: the
// fake writes its arguments, environment and open descriptors into the working folder of the
// run, and the helper reads connection records from the folder "vhci_hcd" there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "test_support.hpp"

namespace {

// A connection record as the system's usbip writes it for an attach from the Kelvo.
constexpr const char* kKelvoRecord = "192.168.8.1 3240 1-1.2\n";

struct Record {
    std::string name;  // in the record folder
    std::string content;
    bool is_folder = false;  // a folder in its place, which cannot be read
};

struct Request {
    std::vector<std::string> args;
    std::vector<Record> records{};
    int tool_status = 0;
    bool leave_descriptor_open = false;  // the caller's descriptor 7, on the file "inherited"
};

struct Outcome {
    std::uint32_t exit_code = 0;
    std::string stderr_text;
    bool tool_ran = false;
    std::string tool_calls;  // one argument a line
    std::string tool_env;    // without the PWD the fake's own shell sets
    std::string tool_fds;    // `ls -l` of the fake's /proc/PID/fd
};

Outcome run_helper(const Request& run) {
    vl::test::TempDir dir;
    if (run.tool_status != 0)
        vl::test::write_file(dir / "usbip-status", std::to_string(run.tool_status));
    for (const auto& record : run.records) {
        auto path = dir / "vhci_hcd" / record.name;
        if (record.is_folder)
            std::filesystem::create_directories(path);
        else
            vl::test::write_file(path, record.content);
    }
    // env -C gives the run its working folder; the marker must not reach the tool.
    std::vector<std::string> argv = {"-C", dir.path().string(), "VL_MARKER=leaked",
                                     VL_RECORDING_HELPER};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::filesystem::path program = "/usr/bin/env";
    if (run.leave_descriptor_open) {
        vl::test::write_file(dir / "inherited", "");
        argv.insert(argv.begin(), {"-c", "exec 7< \"$0\" && exec /usr/bin/env \"$@\"",
                                   (dir / "inherited").string()});
        program = "/bin/sh";
    }
    auto result = vl::runtime::run_process_blocking({program, argv});
    if (!result) ADD_FAILURE() << "the run did not start: " << result.error().message;
    Outcome outcome;
    if (!result) return outcome;
    outcome.exit_code = result->exit_code;
    outcome.stderr_text = result->stderr_bytes;
    outcome.tool_ran = std::filesystem::exists(dir / "usbip-calls");
    if (outcome.tool_ran) {
        outcome.tool_calls = vl::test::read_file(dir / "usbip-calls");
        outcome.tool_fds = vl::test::read_file(dir / "usbip-fds");
        std::string env = vl::test::read_file(dir / "usbip-env");
        for (std::size_t start = 0; start < env.size();) {
            auto end = env.find('\n', start);
            std::string line = env.substr(start, end - start + 1);
            if (!line.starts_with("PWD=")) outcome.tool_env += line;
            start = end == std::string::npos ? env.size() : end + 1;
        }
    }
    return outcome;
}

std::string lines(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args)
        out += a + "\n";
    return out;
}

TEST(UsbipPrivileged, RunsTheSystemToolForTheTwoFormsWithAMinimalEnvironment) {
    const std::vector<Request> accepted = {
        {{"attach", "-r", "192.168.8.1", "-b", "1-1.2"}},
        {{"attach", "-r", "192.168.8.1", "-b", "12-3.4.5"}},
        {{"detach", "-p", "0"}, {{"port0", kKelvoRecord}}},
        {{"detach", "-p", "255"}, {{"port255", kKelvoRecord}}},
        // the record of the port the tool reads the number as
        {{"detach", "-p", "007"}, {{"port7", kKelvoRecord}}},
    };
    for (const auto& run : accepted) {
        SCOPED_TRACE(lines(run.args));
        auto outcome = run_helper(run);
        EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
        EXPECT_EQ(outcome.tool_calls, lines(run.args));
        EXPECT_EQ(outcome.tool_env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
    }
}

TEST(UsbipPrivileged, LeavesTheCallersDescriptorsBehind) {
    auto outcome = run_helper({{"attach", "-r", "192.168.8.1", "-b", "1-1"}, {}, 0, true});
    ASSERT_TRUE(outcome.tool_ran) << outcome.stderr_text;
    EXPECT_EQ(outcome.tool_fds.find("inherited"), std::string::npos) << outcome.tool_fds;
}

TEST(UsbipPrivileged, AnswersWithTheToolsExitCode) {
    auto outcome = run_helper({{"detach", "-p", "3"}, {{"port3", kKelvoRecord}}, 1});
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.tool_calls, "detach\n-p\n3\n");
}

TEST(UsbipPrivileged, AttachesOnlyFromTheKelvo) {
    const std::vector<std::string> hosts = {
        "127.0.0.1",
        "10.0.0.1",
        "192.168.8.10",
        "192.168.8.01",
        "::ffff:192.168.8.1",
        "kelvo.local",
        "k-1",
        "192.168.8.1 ",
        " 192.168.8.1",
        "192.168 .8.1",
        "",
        "-oProxyCommand=x",
        "192.168.8.256",
        "192.168.8.1:3240",
        "kelvo local",
        "1.2.3",
        "a..b",
        "a_b.example",
        "host-.example",
        std::string(64, 'a') + ".example",
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE("host '" + host + "'");
        auto outcome = run_helper({{"attach", "-r", host, "-b", "1-1"}});
        EXPECT_EQ(outcome.exit_code, 2u);
        EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
        EXPECT_EQ(outcome.stderr_text,
                  "usbip-privileged: attaches only from the Kelvo at 192.168.8.1, not from " +
                      host + "\n");
    }
}

TEST(UsbipPrivileged, DetachesOnlyAPortRecordedForTheKelvo) {
    const std::string only = "; only ports attached from the Kelvo at 192.168.8.1 are detached\n";
    const std::string unnamed =
        "usbip-privileged: the connection record of port 3 does not name the Kelvo" + only;
    struct Case {
        std::string what;
        std::vector<Record> records;
        std::string err;  // empty: the tool runs
    };
    const std::vector<Case> cases = {
        {"the Kelvo's record", {{"port3", kKelvoRecord}}, ""},
        {"the Kelvo's, without a line end", {{"port3", "192.168.8.1 3240 1-1"}}, ""},
        {"another host", {{"port3", "10.0.0.5 3240 1-1\n"}}, unnamed},
        {"a local server", {{"port3", "127.0.0.1 3240 1-1.2\n"}}, unnamed},
        {"an address the Kelvo's begins", {{"port3", "192.168.8.10 3240 1-1\n"}}, unnamed},
        {"a name", {{"port3", "kelvo.local 3240 1-1\n"}}, unnamed},
        {"the address alone", {{"port3", "192.168.8.1"}}, unnamed},
        {"an empty record", {{"port3", ""}}, unnamed},
        {"only another port's record",
         {{"port4", kKelvoRecord}, {"port30", kKelvoRecord}},
         "usbip-privileged: cannot read the connection record of port 3 (vhci_hcd/port3: No such "
         "file or directory)" +
             only},
        {"no record folder",
         {},
         "usbip-privileged: cannot read the connection record of port 3 (vhci_hcd/port3: No such "
         "file or directory)" +
             only},
        {"a folder in place of the record",
         {{"port3", "", true}},
         "usbip-privileged: cannot read the connection record of port 3 (vhci_hcd/port3: Is a "
         "directory)" +
             only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = run_helper({{"detach", "-p", "3"}, c.records});
        if (c.err.empty()) {
            EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
            EXPECT_EQ(outcome.tool_calls, "detach\n-p\n3\n");
        } else {
            EXPECT_EQ(outcome.exit_code, 2u);
            EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
            EXPECT_EQ(outcome.stderr_text, c.err);
        }
    }
}

TEST(UsbipPrivileged, RefusesEveryOtherFormWithoutRunningTheTool) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"attach"},
        {"detach"},
        {"port"},
        {"version"},
        {"list", "-r", "192.168.8.1"},
        {"--help"},
        // options before the command, parts missing, swapped or extra
        {"-d", "attach", "-r", "192.168.8.1", "-b", "1-1"},
        {"--tcp-port", "3240", "attach", "-r", "192.168.8.1", "-b", "1-1"},
        {"-d", "detach", "-p", "1"},
        {"attach", "-r", "192.168.8.1"},
        {"attach", "-r", "192.168.8.1", "-b"},
        {"attach", "-b", "1-1", "-r", "192.168.8.1"},
        {"attach", "--remote", "192.168.8.1", "-b", "1-1"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1", "-d"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1", "extra"},
        {"detach", "-p"},
        {"detach", "-p", "1", "-p", "2"},
        {"detach", "--port", "1"},
        {"detach", "-p", "1", "extra"},
        // bus IDs
        {"attach", "-r", "192.168.8.1", "-b", "1-1;reboot"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1$(id)"},
        {"attach", "-r", "192.168.8.1", "-b", "$(id)"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1 2"},
        {"attach", "-r", "192.168.8.1", "-b", " 1-1"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1.2.3.4.5.6.7.8.9.1"},  // 21 bytes
        {"attach", "-r", "192.168.8.1", "-b", ""},
        {"attach", "-r", "192.168.8.1", "-b", "-1"},
        // ports
        {"detach", "-p", "256"},
        {"detach", "-p", "-1"},
        {"detach", "-p", "3a"},
        {"detach", "-p", "+3"},
        {"detach", "-p", "0x3"},
        {"detach", "-p", " 3"},
        {"detach", "-p", ""},
        {"detach", "-p", "1000"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(lines(args));
        auto outcome = run_helper({args});
        EXPECT_EQ(outcome.exit_code, 2u);
        EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
        EXPECT_TRUE(outcome.stderr_text.starts_with("usbip-privileged: ")) << outcome.stderr_text;
        EXPECT_NE(outcome.stderr_text.find("usage: usbip-privileged attach -r HOST -b BUSID"),
                  std::string::npos);
    }
}

TEST(UsbipPrivileged, NamesTheRefusedPart) {
    EXPECT_TRUE(run_helper({{"attach", "-r", "192.168.8.1", "-b", "1-1;x"}})
                    .stderr_text.starts_with("usbip-privileged: Invalid bus ID format: 1-1;x\n"));
    EXPECT_TRUE(
        run_helper({{"detach", "-p", "256"}})
            .stderr_text.starts_with("usbip-privileged: not a port number below 256: 256\n"));
}

}  // namespace
