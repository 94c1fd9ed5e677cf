#include "link/wifi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/wifi_tool.hpp"
#include "runtime/process.hpp"
#include "win32_test_support.hpp"

namespace vl::link {
namespace {

// The build puts a netsh of our own in the test's folder, which the system searches before
// its own folders: it writes its arguments to a file, prints the text of another file and
// exits with a code, all named in this process's environment.
class FakeNetsh : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(test::own_folder() / "netsh.exe"));
        set("VL_FAKE_ARGS", (dir_.path() / "args.txt").wstring());
        set("VL_FAKE_OUTPUT", (dir_.path() / "output.txt").wstring());
        answer("", 0);
    }
    static void set(const char* name, const std::wstring& value) {
        ::SetEnvironmentVariableW(std::filesystem::path(name).wstring().c_str(), value.c_str());
    }
    void answer(std::string_view output, int code) {
        std::ofstream(dir_.path() / "output.txt", std::ios::binary) << output;
        set("VL_FAKE_EXIT", std::to_wstring(code));
    }
    std::string arguments() const { return test::read_text(dir_.path() / "args.txt"); }
    // The run reconnect_wifi makes, with its outcome kept: arguments that never arrived then
    // say whether the fake did not start or ended without writing them.
    static std::string join(const std::string& ssid) {
        auto run = platform::wifi_join_run(ssid);
        auto result = runtime::run_process_blocking({run.program, std::move(run.args)});
        if (!result) return "the run failed: " + result.error().message;
        return "the run ended with exit code " + std::to_string(result->exit_code);
    }

    test::TempDir dir_;
};

constexpr std::string_view kInterfaces =
    "\r\nThere is 1 interface on the system:\r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : Kelvo-1234\r\n"
    "    Signal                 : 87%\r\n"
    "    Profile                : Kelvo-1234\r\n";

TEST_F(FakeNetsh, SignalComesFromWlanShowInterfaces) {
    answer(kInterfaces, 0);
    EXPECT_EQ(read_signal_quality(), 87);
    EXPECT_EQ(arguments(), "wlan\nshow\ninterfaces\n");
    EXPECT_EQ(test::run_coro(get_signal_quality()), "87");
}

TEST_F(FakeNetsh, AFailingRunOrNoSignalLineIsNoSignal) {
    answer(kInterfaces, 1);
    EXPECT_EQ(read_signal_quality(), std::nullopt);
    EXPECT_EQ(test::run_coro(get_signal_quality()), "null");
    answer("There is no wireless interface on the system.\r\n", 0);
    EXPECT_EQ(read_signal_quality(), std::nullopt);
}

TEST_F(FakeNetsh, RejoinAsksForTheProfileNamedAfterTheSsidAsOneArgument) {
    const std::string outcome = join("Kelvo net 5");
    EXPECT_EQ(arguments(), "wlan\nconnect\nname=Kelvo net 5\n") << outcome;
    answer("", 1);
    reconnect_wifi("Kelvo-1234");  // the outcome is ignored
    EXPECT_EQ(arguments(), "wlan\nconnect\nname=Kelvo-1234\n");
}

}  // namespace
}  // namespace vl::link
