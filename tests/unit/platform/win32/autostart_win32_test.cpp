/*
 * Tests the Run-key helpers against a registry key of the test's own under HKEY_CURRENT_USER,
 * which RunKeyTest creates in SetUp and deletes with its whole tree in TearDown. where() builds
 * the RunValue of root, subkey and value name that run_value_enabled and set_run_value take, so
 * these tests do not touch the user's real Run key. store writes raw typed bytes to probe how
 * values are read. Only the last test goes through set_autostart_enabled and autostart_enabled on
 * the real key, and it leaves autostart disabled.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/executable_path.hpp"
#include "platform/win32/run_key.hpp"
#include "platform/win32/wide.hpp"
#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

using win32::RunValue;

// A key of the test's own under HKCU, removed with the fixture.
class RunKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // unique_name keeps separate runs from sharing one key.
        subkey_ = L"Software\\VelmorandiLinkTests\\" + win32::to_wide(test::unique_name("run"));
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        ::RegCloseKey(key_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
    }
    RunValue where() const {
        // The RunValue points into subkey_, so it must not outlive the fixture.
        return RunValue{HKEY_CURRENT_USER, subkey_.c_str(), win32::kRunValue};
    }
    void store(DWORD type, const std::vector<BYTE>& data) {
        ASSERT_EQ(::RegSetValueExW(key_, win32::kRunValue, 0, type, data.data(),
                                   static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    // Registry strings are stored with their terminator, so two zero bytes are added; L"ab" gives
    // 6 bytes.
    static std::vector<BYTE> wide_bytes(std::wstring_view text) {
        std::vector<BYTE> out(reinterpret_cast<const BYTE*>(text.data()),
                              reinterpret_cast<const BYTE*>(text.data() + text.size()));
        out.insert(out.end(), {0, 0});
        return out;
    }

    std::wstring subkey_;
    HKEY key_ = nullptr;
};

// Only the value's type decides: empty, long and multi-string data all count, while numeric and
// binary types do not, whatever their bytes.
TEST_F(RunKeyTest, OnlyStringTypesCountAsEnabledWhateverTheData) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
        bool enabled;
    };
    const std::vector<Case> cases{
        {"REG_SZ", REG_SZ, wide_bytes(L"C:\\elsewhere\\other.exe"), true},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, wide_bytes(L"%ProgramFiles%\\x.exe"), true},
        {"REG_MULTI_SZ", REG_MULTI_SZ, wide_bytes(std::wstring(L"a\0b\0", 4)), true},
        {"empty REG_SZ", REG_SZ, {}, true},
        {"REG_SZ of 5,000 bytes", REG_SZ, wide_bytes(std::wstring(2499, L'x')), true},
        {"REG_MULTI_SZ of 70,000 bytes", REG_MULTI_SZ, wide_bytes(std::wstring(34999, L'y')), true},
        {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, false},
        {"REG_BINARY of 4,096 bytes", REG_BINARY, std::vector<BYTE>(4096, 0x22), false},
        {"REG_QWORD", REG_QWORD, std::vector<BYTE>(8, 0), false},
    };
    // store overwrites the same value each time, so each case sees only its own type and data.
    for (const auto& c : cases) {
        store(c.type, c.data);
        EXPECT_EQ(win32::run_value_enabled(where()), c.enabled) << c.name;
    }
}

TEST_F(RunKeyTest, MissingValueOrKeyIsDisabled) {
    EXPECT_FALSE(win32::run_value_enabled(where()));
    const std::wstring absent = subkey_ + L"\\absent";
    // A missing subkey reads as disabled, not as an error.
    EXPECT_FALSE(win32::run_value_enabled({HKEY_CURRENT_USER, absent.c_str(), win32::kRunValue}));
}

TEST_F(RunKeyTest, EnablingStoresTheQuotedProgramPathAsRegSzWithItsNul) {
    ASSERT_TRUE(win32::set_run_value(true, where()));
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(::RegQueryValueExW(key_, win32::kRunValue, nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);
    // The first query only sizes the value; size / 2 wide characters includes the terminator.
    std::wstring data(size / sizeof(wchar_t), L'\0');
    ASSERT_EQ(::RegQueryValueExW(key_, win32::kRunValue, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    auto path = executable_path();
    ASSERT_TRUE(path);
    // The expected data is the executable path in double quotes, and size counts one NUL after it.
    const std::wstring expected = L"\"" + path->native() + L"\"";
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // For example, a quoted path of 20 characters gives (20 + 1) * 2 = 42 bytes.
    EXPECT_EQ(size, (expected.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(data, expected + L'\0');
    EXPECT_TRUE(win32::run_value_enabled(where()));
}

TEST_F(RunKeyTest, DisablingRemovesTheValueAndAMissingOneIsNoError) {
    ASSERT_TRUE(win32::set_run_value(true, where()));
    EXPECT_TRUE(win32::set_run_value(false, where()));
    EXPECT_FALSE(win32::run_value_enabled(where()));
    // Removing a value that is already gone still succeeds.
    EXPECT_TRUE(win32::set_run_value(false, where()));
}

// Both directions open the key first, so both fail with the same prefix, and a missing key gives
// os error 2.
TEST_F(RunKeyTest, AKeyThatCannotBeOpenedNamesTheRunKeyAndTheOsError) {
    const std::wstring absent = subkey_ + L"\\absent";
    for (bool enabled : {true, false}) {
        auto result =
            win32::set_run_value(enabled, {HKEY_CURRENT_USER, absent.c_str(), win32::kRunValue});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to open Run key: ")) << result.error();
        EXPECT_TRUE(result.error().ends_with(" (os error 2)")) << result.error();
    }
}

TEST(Autostart, RoundTripThroughTheRunKeyOfTheCurrentUser) {
    ASSERT_TRUE(set_autostart_enabled(true));
    EXPECT_TRUE(autostart_enabled());
    ASSERT_TRUE(set_autostart_enabled(false));
    EXPECT_FALSE(autostart_enabled());
}

}  // namespace
}  // namespace vl::platform
