#include "link/device.hpp"

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "win32_test_support.hpp"

namespace vl::link {
namespace {

using namespace std::chrono_literals;

class FolderAppHandle : public runtime::AppHandle {
  public:
    explicit FolderAppHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // emit discards events and app_data_dir has none; only resource_dir matters to these helpers.
    std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
    std::filesystem::path resource_dir() const override { return dir_; }
    std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }

  private:
    std::filesystem::path dir_;
};

// The program's folder with the helper as "resources\usbip.exe", driven through the
// environment like the fake netsh.
class FakeUsbip : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "resources");
        tool_ = dir_.path() / "resources" / "usbip.exe";
        std::filesystem::copy_file(test::helper_program(), tool_);
        set(L"VL_FAKE_ARGS", (dir_.path() / "args.txt").wstring());
        set(L"VL_FAKE_OUTPUT", (dir_.path() / "output.txt").wstring());
        // Each test starts with empty output, exit code 0 and no delay.
        answer("", 0);
        set(L"VL_FAKE_SLEEP_MS", L"");
    }
    // An empty value removes the variable instead of setting it empty.
    static void set(const wchar_t* name, const std::wstring& value) {
        ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
    }
    void answer(std::string_view output, int code) {
        std::ofstream(dir_.path() / "output.txt", std::ios::binary) << output;
        set(L"VL_FAKE_EXIT", std::to_wstring(code));
    }
    std::string arguments() const { return test::read_text(dir_.path() / "args.txt"); }
    // A bound far above the fake tool's run, which a loaded machine under wine can stretch.
    bool installed(std::string location, std::chrono::milliseconds wait = 60s) {
        return test::run_coro(is_usbip_driver_installed(app_, wait, std::move(location)));
    }
    static bool reg(std::vector<std::string> args) {
        // Succeeds only if reg started and exited with 0.
        auto result = runtime::run_process_blocking({"reg", std::move(args)});
        return result && result->exit_code == 0;
    }

    test::TempDir dir_;
    std::filesystem::path tool_;
    // Members are built in declaration order, so dir_ exists before app_ reads its path.
    FolderAppHandle app_{dir_.path()};
};

TEST_F(FakeUsbip, TheToolIsUsbipExeInTheResourcesFolder) {
    auto path = usbip_exe_path(app_);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, tool_);
    std::filesystem::remove(tool_);
    auto missing = usbip_exe_path(app_);
    ASSERT_FALSE(missing);
    // The message names the missing tool when nothing is at the path.
    EXPECT_EQ(missing.error(), "usbip.exe not found \u2014 reinstall Velmorandi Link");
}

// A version run that exits 0 is enough without any key; exit 1 falls back to the service key, and
// once the key exists the tool need not exist at all.
TEST_F(FakeUsbip, DriverCheckAsksTheToolFirstThenTheServiceKey) {
    const std::string location =
        "SYSTEM\\CurrentControlSet\\Services\\" + test::unique_name("usbip2_ude_test");
    answer("usbip 0.3\r\n", 0);
    EXPECT_TRUE(installed(location));  // no key needed
    EXPECT_EQ(arguments(), "version\n");

    answer("", 1);
    EXPECT_FALSE(installed(location));
    ASSERT_TRUE(reg({"add", "HKLM\\" + location, "/f"}));
    EXPECT_TRUE(installed(location));
    std::filesystem::remove(tool_);
    EXPECT_TRUE(installed(location));  // the key alone is enough
    ASSERT_TRUE(reg({"delete", "HKLM\\" + location, "/f"}));
    EXPECT_FALSE(installed(location));
}

// The tool sleeps 3 s; with a 500 ms wait the check stops waiting for it, and the absent key
// answers false long before the tool would end.
TEST_F(FakeUsbip, ASlowVersionProbeIsLeftBehindAndTheKeyDecides) {
    const std::string location =
        "SYSTEM\\CurrentControlSet\\Services\\" + test::unique_name("usbip2_ude_test");
    set(L"VL_FAKE_SLEEP_MS", L"3000");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(installed(location, 500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(FakeUsbip, ARunPastItsLimitAnswersTheCallersMessageAndEndsTheTool) {
    set(L"VL_FAKE_SLEEP_MS", L"30000");
    auto result =
        test::run_coro(run_usbip({tool_, {"port"}}, "usbip port listing timed out (15s)", 800ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "usbip port listing timed out (15s)");
    // The tool is gone: its folder can be removed (a running .exe cannot be deleted).
    bool removed = false;
    // Up to 100 tries, 50 ms apart, about 5 s, for the ended process to let go of its file.
    for (int i = 0; i < 100 && !removed; ++i) {
        std::error_code ec;
        removed = std::filesystem::remove(tool_, ec);
        if (!removed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(removed);
}

TEST_F(FakeUsbip, AFolderNamedUsbipExePassesTheLookupButCannotRun) {
    std::filesystem::remove(tool_);
    std::filesystem::create_directory(tool_);
    // The lookup only checks that something exists at the path.
    ASSERT_TRUE(usbip_exe_path(app_));
    auto result = test::run_coro(run_usbip({tool_, {"port"}}, "timed out", 5s));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to run usbip.exe: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(")")) << result.error();
}

TEST_F(FakeUsbip, AttachPassesHostAndBusIdAndAnswersTheTrimmedOutput) {
    answer("  succesfully attached to port 0\r\n", 0);
    auto attached = test::run_coro(usbip_attach(app_, "192.0.2.1", "1-1.2", 5s));
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ(*attached, "succesfully attached to port 0");
    // The arguments are the host and the bus id, each after its flag.
    EXPECT_EQ(arguments(), "attach\n-r\n192.0.2.1\n-b\n1-1.2\n");
}

}  // namespace
}  // namespace vl::link
