// usbip-privileged, a test build whose system tool is the recording fake beside this file: the
// fake writes its arguments and environment into the working folder of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "test_support.hpp"

namespace {

struct Outcome {
    std::uint32_t exit_code = 0;
    std::string stderr_text;
    bool tool_ran = false;
    std::string tool_calls;  // one argument a line
    std::string tool_env;    // without the PWD the fake's own shell sets
};

Outcome run_helper(const std::vector<std::string>& args, int tool_status = 0) {
    vl::test::TempDir dir;
    if (tool_status != 0) vl::test::write_file(dir / "usbip-status", std::to_string(tool_status));
    // env -C gives the run its working folder; the marker must not reach the tool.
    std::vector<std::string> argv = {"-C", dir.path().string(), "VL_MARKER=leaked",
                                     VL_RECORDING_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = vl::runtime::run_process_blocking({"/usr/bin/env", argv});
    if (!result) ADD_FAILURE() << "env did not run: " << result.error().message;
    Outcome outcome;
    if (!result) return outcome;
    outcome.exit_code = result->exit_code;
    outcome.stderr_text = result->stderr_bytes;
    outcome.tool_ran = std::filesystem::exists(dir / "usbip-calls");
    if (outcome.tool_ran) {
        outcome.tool_calls = vl::test::read_file(dir / "usbip-calls");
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
    const std::vector<std::vector<std::string>> accepted = {
        {"attach", "-r", "192.168.8.1", "-b", "1-1.2"},
        {"attach", "-r", "kelvo.local", "-b", "12-3.4.5"},
        {"attach", "-r", "k-1", "-b", "1-1"},
        {"detach", "-p", "0"},
        {"detach", "-p", "255"},
    };
    for (const auto& args : accepted) {
        SCOPED_TRACE(lines(args));
        auto outcome = run_helper(args);
        EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
        EXPECT_EQ(outcome.tool_calls, lines(args));
        EXPECT_EQ(outcome.tool_env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
    }
}

TEST(UsbipPrivileged, AnswersWithTheToolsExitCode) {
    auto outcome = run_helper({"detach", "-p", "3"}, 1);
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.tool_calls, "detach\n-p\n3\n");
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
        // hosts
        {"attach", "-r", "192.168 .8.1", "-b", "1-1"},
        {"attach", "-r", "kelvo local", "-b", "1-1"},
        {"attach", "-r", "", "-b", "1-1"},
        {"attach", "-r", "-oProxyCommand=x", "-b", "1-1"},
        {"attach", "-r", "192.168.8.256", "-b", "1-1"},
        {"attach", "-r", "1.2.3", "-b", "1-1"},
        {"attach", "-r", "a..b", "-b", "1-1"},
        {"attach", "-r", "a_b.example", "-b", "1-1"},
        {"attach", "-r", "host-.example", "-b", "1-1"},
        {"attach", "-r", std::string(64, 'a') + ".example", "-b", "1-1"},
        {"attach", "-r", "192.168.8.1:3240", "-b", "1-1"},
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
        auto outcome = run_helper(args);
        EXPECT_EQ(outcome.exit_code, 2u);
        EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
        EXPECT_TRUE(outcome.stderr_text.starts_with("usbip-privileged: ")) << outcome.stderr_text;
        EXPECT_NE(outcome.stderr_text.find("usage: usbip-privileged attach -r HOST -b BUSID"),
                  std::string::npos);
    }
}

TEST(UsbipPrivileged, NamesTheRefusedPart) {
    EXPECT_TRUE(
        run_helper({"attach", "-r", "a b", "-b", "1-1"})
            .stderr_text.starts_with("usbip-privileged: not an IPv4 address or a DNS name: a b\n"));
    EXPECT_TRUE(run_helper({"attach", "-r", "10.0.0.1", "-b", "1-1;x"})
                    .stderr_text.starts_with("usbip-privileged: Invalid bus ID format: 1-1;x\n"));
    EXPECT_TRUE(
        run_helper({"detach", "-p", "256"})
            .stderr_text.starts_with("usbip-privileged: not a port number below 256: 256\n"));
}

}  // namespace
