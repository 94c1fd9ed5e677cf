/*
 * Checks that roaming_app_data_dir and user_cache_dir answer existing folders that are the same on
 * disk as APPDATA and LOCALAPPDATA.
 */
#include "platform/app_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vl::platform {
namespace {

TEST(AppDataWin32, TheRoamingFolderOfTheCurrentUser) {
    auto folder = roaming_app_data_dir();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
    EXPECT_TRUE(std::filesystem::is_directory(*folder)) << folder->string();
    // The system's profile set-up names the same folder in the environment.
    const wchar_t* appdata = ::_wgetenv(L"APPDATA");
    ASSERT_NE(appdata, nullptr);
    // equivalent compares the files themselves, so a difference only in spelling or case still
    // passes.
    EXPECT_TRUE(std::filesystem::equivalent(*folder, appdata)) << folder->string();
}

TEST(AppDataWin32, TheCacheFolderIsTheLocalOneOfTheCurrentUser) {
    auto folder = user_cache_dir();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(*folder)) << folder->string();
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(std::filesystem::equivalent(*folder, local)) << folder->string();
}

}  // namespace
}  // namespace vl::platform
