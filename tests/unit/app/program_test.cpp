// The real program under a private X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "display.hpp"
#include "test_support.hpp"

// environ is handed to posix_spawn so the child inherits every variable the test set with setenv.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(VL_BINARY_DIR) + "/velmorandi-link";

// The child's stdout and stderr go to files that are created or truncated (mode 0644), and the
// program runs with no arguments; -1 means the spawn failed.
pid_t launch(const std::filesystem::path& out, const std::filesystem::path& err) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(kProgram.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, kProgram.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    return spawned == 0 ? pid : -1;
}

// Rereads the whole file every 50 ms until the text appears, giving true, or the limit passes,
// giving false.
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (vl::test::read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // Gives the exit code after a normal exit, 128 plus the signal number after a signal, and -1
    // if waitpid fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Program, ASecondLaunchShowsTheHiddenWindowOfTheFirstAndExitsSilently) {
    // The program's connection task must not reach a real Kelvo.
    if (!vl::test::enter_private_network()) GTEST_SKIP() << "no private network namespace";
    vl::test::use_private_display();
    vl::test::ProgramTurn turn;
    // HOME, the data folder and the runtime folder all point into one temporary folder, so both
    // launches look for each other there and nothing of the user's own setup comes in.
    vl::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    vl::test::use_private_runtime_dir(home.path());
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::setenv("VELMORANDI_LOG", "velmorandi_link::shell=debug", 1);

    const pid_t first = launch(home / "first.out", home / "first.err");
    ASSERT_GT(first, 0);
    // These lines come from the shell's debug logging set above, written to first.err.
    ASSERT_TRUE(wait_for_text(home / "first.err", "window main created", 60s))
        << vl::test::read_file(home / "first.err");
    // The main page shows its window itself once drawn: that show must have happened before the
    // second launch, or the two could be counted as one.
    ASSERT_TRUE(wait_for_text(home / "first.err", "window main shown", 60s))
        << vl::test::read_file(home / "first.err");
    // Counts every "window main shown" in the log; each search starts one character past the
    // previous match.
    auto shows = [&] {
        const std::string err = vl::test::read_file(home / "first.err");
        std::size_t n = 0;
        for (auto at = err.find("window main shown"); at != std::string::npos;
             at = err.find("window main shown", at + 1))
            ++n;
        return n;
    };
    const std::size_t before = shows();

    const pid_t second = launch(home / "second.out", home / "second.err");
    ASSERT_GT(second, 0);
    // The second launch must exit with 0 and write nothing to either stream.
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(vl::test::read_file(home / "second.out"), "");
    EXPECT_EQ(vl::test::read_file(home / "second.err"), "");

    // Waits up to 60 s for a new show line; exactly one more means the second launch made the
    // first show its window once.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (shows() == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shows(), before + 1) << vl::test::read_file(home / "first.err");
    ::kill(first, SIGTERM);
    wait_exit(first);
}

// A running instance that holds the name but cannot be reached (here in a runtime folder whose
// path, 110 bytes, is too long for a socket address) still stops a launch, which says so once.
TEST(Program, ALaunchThatCannotReachTheRunningInstanceExitsWithOneWarning) {
    vl::test::TempDir home;
    const std::string parent = home.path().string() + "/";
    // The parent path is padded with 'r' until the whole runtime path is exactly 110 bytes.
    const std::filesystem::path runtime = parent + std::string(110 - parent.size(), 'r');
    std::filesystem::create_directory(runtime);
    // The runtime folder is made accessible to its owner only.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("VELMORANDI_LOG", "warn", 1);
    ::setenv("VELMORANDI_LOG_STYLE", "never", 1);
    // A launch that wrongly ran as a second instance ends at once without a display.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const auto lock_file = runtime / "VelmorandiLink_SingleInstance.lock";
    // Holding an exclusive flock on the instance lock makes the launch see a running instance,
    // while no socket exists at the path it then tries, hence "No such file or directory".
    const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const pid_t launched = launch(home / "out", home / "err");
    ASSERT_GT(launched, 0);
    EXPECT_EQ(wait_exit(launched), 0);
    ::close(held);
    EXPECT_EQ(vl::test::read_file(home / "out"), "");
    const std::string err = vl::test::read_file(home / "err");
    const std::string warning =
        " WARN  velmorandi_link] another instance is running, but it could not be asked to show "
        "its window: cannot reach it at " +
        (runtime / "VelmorandiLink_SingleInstance").string() +
        ": No such file or directory (os error 2)\n";
    // stderr must be exactly one line that starts with '[' and ends with the warning; the part in
    // between is not checked.
    EXPECT_TRUE(err.starts_with("[") && err.ends_with(warning) &&
                std::count(err.begin(), err.end(), '\n') == 1)
        << err;
}
