// The real program's tray icon, embedded by a real tray host and clicked through XTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "display.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Starts the command, found through PATH, with this process's environment, so the HOME,
// XDG_DATA_HOME, log and ASAN variables set by the test reach the child. Its standard output goes
// to /dev/null, and its standard error is written to err, which is truncated first. Returns -1
// when posix_spawnp fails. The argv pointers point into args, which is taken by value and so lives
// until the spawn call has returned.
pid_t spawn(std::vector<std::string> args, const std::filesystem::path& err) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return spawned == 0 ? pid : -1;
}

// Reads the file's current contents and counts the hits; each search restarts one byte after the
// last hit, so overlapping hits count, e.g. "aa" in "aaa" gives 2.
std::size_t count(const std::filesystem::path& file, const std::string& text) {
    const std::string all = vl::test::read_file(file);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// Rereads the file every 50 ms until text occurs at least n times, and returns false once 60
// seconds have passed without that.
bool wait_count(const std::filesystem::path& file, const std::string& text, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (count(file, text) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Returns the status std::system reports, so 0 means the shell command, here always an xdotool
// call, succeeded.
int run(const std::string& command) {
    return std::system(command.c_str());
}

}  // namespace

TEST(Tray, LeftReleaseTogglesTheMainWindowAndQuitEndsWithZero) {
    // The program's connection task must not reach a real Kelvo.
    if (!vl::test::enter_private_network()) GTEST_SKIP() << "no private network namespace";
    vl::test::use_private_display();  // 1280 x 800
    vl::test::ProgramTurn turn;
    vl::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    vl::test::use_private_runtime_dir(home.path());
    ::setenv("VELMORANDI_LOG", "velmorandi_link::shell=debug", 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);

    const pid_t tray_host = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                   "pixel", "--width", "40", "--height", "28"},
                                  home / "trayer.err");
    ASSERT_GT(tray_host, 0);
    const auto err = home / "program.err";
    const pid_t program = spawn({std::string(VL_BINARY_DIR) + "/velmorandi-link"}, err);
    ASSERT_GT(program, 0);
    // The main page shows its window once it has drawn itself; clicks need the icon held by
    // the tray host.
    ASSERT_TRUE(wait_count(err, "window main shown", 1)) << vl::test::read_file(err);
    ASSERT_TRUE(wait_count(err, "tray icon embedded", 1)) << vl::test::read_file(err);
    // Opened centred at 380 x 340 on the 1280 x 800 screen, once the server has mapped it.
    const auto geometry = home / "geometry";
    const std::string find =
        "xdotool search --onlyvisible --name '^Velmorandi Link$' "
        "getwindowgeometry %@ > '" +
        geometry.string() + "' 2>/dev/null";
    const auto mapped_by = std::chrono::steady_clock::now() + 30s;
    // Retries until xdotool finds a visible window titled exactly Velmorandi Link and writes its
    // geometry, or until 30 seconds pass; the file is read either way, so a failed check prints
    // whatever was written.
    while (run(find) != 0 && std::chrono::steady_clock::now() < mapped_by)
        std::this_thread::sleep_for(50ms);
    const std::string where = vl::test::read_file(geometry);
    // Centred means (1280 - 380) / 2 = 450 across and (800 - 340) / 2 = 230 down.
    EXPECT_NE(where.find("Position: 450,230"), std::string::npos) << where;
    EXPECT_NE(where.find("Geometry: 380x340"), std::string::npos) << where;

    // The point 1266,14 falls inside the 40 x 28 strip that the tray host occupies at the top
    // right of the 1280-pixel-wide screen, where the embedded icon sits.
    const std::string icon = "xdotool mousemove 1266 14 ";
    ASSERT_EQ(run(icon + "mousedown 1"), 0);
    // The pause gives a toggle caused by the press alone time to be logged before the count below
    // is taken.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(err, "window main hidden"), 0u) << "the press alone does nothing";
    ASSERT_EQ(run("xdotool mouseup 1"), 0);
    // The window hides only on the left release; the full click that follows shows it again, which
    // brings the shown count to 2.
    EXPECT_TRUE(wait_count(err, "window main hidden", 1)) << vl::test::read_file(err);
    ASSERT_EQ(run(icon + "click 1"), 0);
    EXPECT_TRUE(wait_count(err, "window main shown", 2)) << vl::test::read_file(err);

    // The right press opens the menu without touching the window; its one item quits.
    ASSERT_EQ(run(icon + "mousedown 3"), 0);
    ASSERT_TRUE(wait_count(err, "tray menu shown", 1)) << vl::test::read_file(err);
    // The hidden count is still the one from the left release, so the right press has not toggled
    // the window.
    EXPECT_EQ(count(err, "window main hidden"), 1u);
    // Press, drag onto the item, release: the menu lies just below the icon, to its left.
    ASSERT_EQ(run("xdotool mousemove 1215 31 sleep 0.3 mouseup 3"), 0);
    int status = -1;
    // Polls for the program's exit up to 600 times at 100 ms intervals, which is about 60 seconds.
    for (int i = 0; i < 600 && ::waitpid(program, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    // A program that has not exited normally by then is killed and reaped, so it does not outlive
    // the test.
    if (!WIFEXITED(status)) {
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
        ADD_FAILURE() << "Quit did not end the program\n" << vl::test::read_file(err);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Quitting must not have hidden or shown the window a further time.
    EXPECT_EQ(count(err, "window main hidden"), 1u);
    EXPECT_EQ(count(err, "window main shown"), 2u);
    ::kill(tray_host, SIGTERM);
    ::waitpid(tray_host, nullptr, 0);
}
