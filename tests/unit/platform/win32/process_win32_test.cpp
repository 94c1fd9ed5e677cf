/*
 * Tests run_process and run_process_blocking with real child processes, mostly the helper program,
 * whose first argument picks a behaviour. helper() builds a command for it, and run() drives the
 * coroutine to its end through run_coro with a default 20 s limit. The tests cover exit codes,
 * output capture, argument quoting, start failures, ending a child and its own child on a deadline
 * or when the run is dropped, and pipe inheritance between concurrent runs.
 */
#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "win32_test_support.hpp"

namespace vl::runtime {
namespace {

using namespace std::chrono_literals;
using test::helper_program;
using test::run_coro;

ProcessCommand helper(std::vector<std::string> args) {
    return ProcessCommand{helper_program(), std::move(args)};
}

ProcessResult run(ProcessCommand command, std::chrono::steady_clock::duration timeout = 20s) {
    return run_coro(run_process(std::move(command), timeout));
}

// Reads the two process ids the helper's "grandchild" behaviour writes, waiting for the file.
std::pair<DWORD, DWORD> wait_for_ids(const std::filesystem::path& file) {
    // Polls up to 200 times at 25 ms, about 5 s; a half-written file fails to parse and is read
    // again. It answers {0, 0} when both ids never appear, so callers check for a non-zero
    // grandchild.
    for (int i = 0; i < 200; ++i) {
        std::istringstream in(test::read_text(file));
        DWORD child = 0;
        DWORD grandchild = 0;
        if (in >> child >> grandchild) return {child, grandchild};
        std::this_thread::sleep_for(25ms);
    }
    return {0, 0};
}

// The helper alternates 4096-byte writes to both streams, so both pipes must be drained while the
// child runs, or it stalls on the one nobody reads.
TEST(ProcessWin32, ExitCodeAndBothStreamsOfAMegabyteEach) {
    auto result = run(helper({"flood", "1048576"}));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0u);
    EXPECT_EQ(result->stdout_bytes, std::string(1048576, 'o'));
    EXPECT_EQ(result->stderr_bytes, std::string(1048576, 'e'));

    auto failed = run(helper({"exit", "259"}));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 259u);  // a non-zero code is an answer, not an error
}

TEST(ProcessWin32, ArgumentsArriveAsTheyWereGiven) {
    // The cases test command-line quoting: an empty argument, inner quotes, backslashes before a
    // quote or at the end, a tab, and a non-ASCII UTF-8 argument.
    const std::vector<std::string> args{"plain",
                                        "two words",
                                        "",
                                        "say \"hi\"",
                                        "back\\slash",
                                        "tail\\",
                                        "tail \\",
                                        "\\\"",
                                        "name=My SSID",
                                        "tab\there",
                                        "\xc3\xa9t\xc3\xa9"};
    std::vector<std::string> command{"args"};
    command.insert(command.end(), args.begin(), args.end());
    auto result = run(helper(command));
    ASSERT_TRUE(result) << result.error().message;
    std::string expected;
    for (const auto& arg : args)
        expected += arg + "\n";
    EXPECT_EQ(result->stdout_bytes, expected);
}

// "0" shows the child's standard input reaches its end at once; the sleep run shows the blocking
// form returns only after the child has ended.
TEST(ProcessWin32, StandardInputIsEmptyAndTheBlockingFormWaitsForTheEnd) {
    auto result = run_process_blocking(helper({"stdin"}));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_bytes, "0");

    auto slow = run_process_blocking(helper({"sleep", "300"}));
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->exit_code, 0u);
}

TEST(ProcessWin32, AProgramThatCannotStartIsAStartError) {
    test::TempDir dir;
    // Both a missing file and a directory must fail as a Start error whose message ends with "(os
    // error N)".
    for (const auto& program : {dir.path() / "missing.exe", dir.path()}) {
        auto async = run(ProcessCommand{program, {}});
        ASSERT_FALSE(async);
        EXPECT_EQ(async.error().kind, ProcessErrorKind::Start);
        EXPECT_TRUE(async.error().message.ends_with(")")) << async.error().message;
        EXPECT_NE(async.error().message.find("(os error "), std::string::npos);

        auto blocking = run_process_blocking(ProcessCommand{program, {}});
        ASSERT_FALSE(blocking);
        EXPECT_EQ(blocking.error().kind, ProcessErrorKind::Start);
    }
    auto missing = run(ProcessCommand{dir.path() / "missing.exe", {}});
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
}

TEST(ProcessWin32, DeadlineEndsTheChildAndWhatItStarted) {
    test::TempDir dir;
    const auto ids_file = dir.path() / "ids.txt";
    constexpr auto kLimit = 500ms;
    // The deadline cannot strike before the helper has started its own child and written both
    // ids, however slowly Wine starts them: the run stands still until then.
    std::optional<std::chrono::steady_clock::time_point> ids_seen;
    const auto started = std::chrono::steady_clock::now();
    auto result = test::run_coro_held_until(
        run_process(helper({"grandchild", ids_file.string()}), kLimit), [&] {
            const std::string text = test::read_text(ids_file);
            if (text.empty() || text.back() != '\n') return false;
            ids_seen = std::chrono::steady_clock::now();
            return true;
        });
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(ids_seen.has_value()) << "the helper never wrote its ids";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessErrorKind::TimedOut);
    // The elapsed time may fall up to 100 ms short of the limit.
    EXPECT_GE(ended - started, kLimit - 100ms);  // the system's timer ticks are coarse
    // Ending well inside the helper's 60 s sleep shows the deadline, not the child's own exit,
    // ended the run.
    EXPECT_LT(ended - *ids_seen, 10s);
    auto [child, grandchild] = wait_for_ids(ids_file);
    ASSERT_NE(grandchild, 0u);
    EXPECT_TRUE(test::process_ended(child, 5000));
    EXPECT_TRUE(test::process_ended(grandchild, 5000));
}

TEST(ProcessWin32, DroppingTheRunEndsTheChildAndWhatItStarted) {
    test::TempDir dir;
    const auto ids_file = dir.path() / "ids.txt";
    {
        asio::io_context context;
        auto command = helper({"grandchild", ids_file.string()});
        // The coroutine captures command by reference; command lives in the same block as context,
        // so it outlives every resumption.
        asio::co_spawn(
            context, [&]() -> asio::awaitable<void> { (void)co_await run_process(command, 60s); },
            asio::detached);
        DWORD child = 0;
        DWORD grandchild = 0;
        // Runs the loop in 50 ms slices so the child can start, checking the ids file after each
        // slice.
        while (grandchild == 0) {
            context.run_for(50ms);
            std::tie(child, grandchild) = wait_for_ids(ids_file);
        }
        // A zero wait shows the grandchild is still alive before the drop, so its later end is
        // caused by the drop.
        EXPECT_FALSE(test::process_ended(grandchild, 0));
        // The loop goes away with the run still waiting: its frame and the run are destroyed.
        context.stop();
    }
    auto [child, grandchild] = wait_for_ids(ids_file);
    EXPECT_TRUE(test::process_ended(child, 5000));
    EXPECT_TRUE(test::process_ended(grandchild, 5000));
}

TEST(ProcessWin32, ConcurrentRunsDoNotHoldEachOthersPipes) {
    // Runs started at the same time from several threads: a long child must not inherit the
    // pipe of a short run started beside it, or that run would wait for the long child. The
    // long children end only once every short run has answered, so a held pipe shows as long
    // runs that gave up waiting.
    test::TempDir dir;
    const auto all_short_done = dir.path() / "short-runs-done";
    asio::io_context context;
    std::mutex mutex;
    int short_done = 0;
    int long_released = 0;
    const auto long_run = helper({"await", all_short_done.string(), "60000"});
    const auto short_run = helper({"exit", "0"});
    // i % 5 == 0 picks i = 0, 5, …, 25, giving 6 long runs and 24 short ones.
    for (int i = 0; i < 30; ++i) {
        const bool is_long = i % 5 == 0;
        asio::co_spawn(
            asio::make_strand(context),
            [&, is_long]() -> asio::awaitable<void> {
                // A long run's helper ends with 0 once the file appears, and with 1 when its 60000
                // ms pass first.
                auto r = co_await run_process(is_long ? long_run : short_run, 90s);
                EXPECT_TRUE(r);
                std::lock_guard lock(mutex);
                if (is_long) {
                    if (r && r->exit_code == 0) ++long_released;
                } else if (++short_done == 24) {
                    std::ofstream(all_short_done) << "done\n";
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    // Each coroutine has its own strand, so the four threads run them in parallel; the mutex
    // guards the shared counters.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { context.run(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(short_done, 24);
    EXPECT_EQ(long_released, 6) << "a short run waited for a long child's end";
}

// Only the bare name "cmd" is given, so the run must find the program through the system's search
// path.
TEST(ProcessWin32, ABareNameIsSearchedForLikeTheSystemDoes) {
    // cmd.exe lies in the system folder, which every search includes.
    auto result = run(ProcessCommand{"cmd", {"/c", "exit", "3"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 3u);
}

}  // namespace
}  // namespace vl::runtime
