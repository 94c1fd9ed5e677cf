/*
 * Tests of run_process (a coroutine with a timeout) and run_process_blocking against shell scripts
 * written into a temporary directory. They cover captured streams and exit codes, argument
 * passing, PATH lookup, start errors and standard-input modes. They also cover what becomes of the
 * child and its process group at a deadline, on cancellation, and when its io_context is
 * destroyed. Scripts report their pid through a file that the tests poll. Helpers check liveness
 * with signal 0 and by scanning /proc.
 */
#include "runtime/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::runtime::ProcessCommand;
using vl::runtime::ProcessErrorKind;
using vl::runtime::ProcessResult;
using vl::runtime::run_process;
using vl::runtime::run_process_blocking;
using vl::runtime::StdinMode;

namespace {

bool process_gone(pid_t pid) {
    // Signal 0 sends nothing and only checks that the pid exists; ESRCH means it does not. A
    // zombie still exists, so this turns true only once the process is reaped.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}
// True when no process of the group is still running. Killed grandchildren belong to init,
// which may take its time to reap them; a zombie no longer runs anything.
bool group_gone(pid_t pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto stat = vl::test::read_file(entry.path() / "stat");
        // The command name in stat is in parentheses and may itself hold spaces or ')'. Reading
        // after the last ')' gives the state, parent pid and process group fields in that order.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        int group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3)
            continue;
        // 'Z' is a zombie and 'X' is dead; neither still runs.
        if (group == pgid && state != 'Z' && state != 'X') return false;
    }
    return true;
}

// Waits until `path` holds a number written by a script; 0 when it never comes.
pid_t read_pid(const std::filesystem::path& path, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto text = vl::test::read_file(path);
        // The script's echo writes the digits and then a newline, so a read without the trailing
        // newline may be half written and is not parsed yet.
        if (!text.empty() && text.back() == '\n') {
            if (auto n = vl::common::parse_number<unsigned>(vl::common::trim(text)))
                return static_cast<pid_t>(*n);
        }
        // With a limit of 0 ms this makes one read, then answers 0, which serves as a check that
        // does not wait.
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(2ms);
    }
}

class ProcessTest : public ::testing::Test {
  protected:
    std::filesystem::path script(const std::string& name, std::string_view body) {
        auto path = dir_ / name;
        vl::test::write_script(path, body);
        return path;
    }
    ProcessResult run(ProcessCommand command, std::chrono::milliseconds timeout = 10s) {
        return vl::test::run_coro(run_process(std::move(command), timeout));
    }
    vl::test::TempDir dir_;
};

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitCode) {
    // A script killed by a signal is expected to report 128 plus the signal number, e.g. SIGTERM
    // (15) gives 143.
    struct Case {
        std::string body;
        std::uint32_t exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {"printf 'out\\n'; printf 'err' >&2; exit 0\n", 0, "out\n", "err"},
        {"printf 'only out'; exit 1\n", 1, "only out", ""},
        {"printf 'only err\\r\\n' >&2; exit 1\n", 1, "", "only err\r\n"},
        {"exit 255\n", 255, "", ""},
        {"kill -TERM $$\n", 128 + SIGTERM, "", ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto path = script("tool" + std::to_string(i++), c.body);
        // The coroutine and blocking paths run the same command and must give the same result.
        for (bool blocking : {false, true}) {
            ProcessCommand command{path, {}};
            auto result = blocking ? run_process_blocking(command) : run(command);
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->exit_code, c.exit_code);
            EXPECT_EQ(result->stdout_bytes, c.out);
            EXPECT_EQ(result->stderr_bytes, c.err);
        }
    }
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    auto path = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    // Quotes, spaces, command substitution, ';', an empty string and a glob must each arrive as
    // one literal argument.
    std::vector<std::string> args{"attach", "-r", "a b", "$(touch x)", ";echo no", "", "*"};
    auto result = run({path, args});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_bytes, "[attach][-r][a b][$(touch x)][;echo no][][*]");
    // No file x shows that "$(touch x)" was never run by a shell.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(ProcessTest, ANameWithoutSlashIsLookedUpInPath) {
    auto result = run_process_blocking({"printf", {"%s", "found"}});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->stdout_bytes, "found");
}

TEST_F(ProcessTest, StartFailuresCarryTheOsError) {
    std::filesystem::create_directories(dir_ / "folder");
    auto not_executable = dir_ / "plain";
    vl::test::write_file(not_executable, "#!/bin/sh\n");
    struct Case {
        std::filesystem::path program;
        std::string message;
    } cases[] = {
        {dir_ / "missing", "No such file or directory (os error 2)"},
        {dir_ / "folder", "Permission denied (os error 13)"},
        {not_executable, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        for (bool blocking : {false, true}) {
            ProcessCommand command{c.program, {}};
            auto result = blocking ? run_process_blocking(command) : run(command);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ProcessErrorKind::Start);
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

TEST_F(ProcessTest, StandardInputIsAtEndOfFileOrClosedAsAsked) {
    auto path = script("stdin", "cat; echo \"rc=$?\"\n");
    // Null gives cat an immediate end of file, so it succeeds. Closed leaves descriptor 0 closed,
    // so cat fails with status 1 and reports a bad descriptor.
    auto at_eof = run({path, {}, StdinMode::Null});
    ASSERT_TRUE(at_eof.has_value());
    EXPECT_EQ(at_eof->stdout_bytes, "rc=0\n");
    auto closed = run({path, {}, StdinMode::Closed});
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->stdout_bytes, "rc=1\n");
    EXPECT_NE(closed->stderr_bytes.find("Bad file descriptor"), std::string::npos);
}

TEST_F(ProcessTest, ManyMegabytesOnOneStreamDoNotStallTheOther) {
    // 8 MiB on standard error, far beyond a pipe's buffer, then a line on standard output.
    auto path = script("flood", "head -c 8388608 /dev/zero >&2; echo done\n");
    for (bool blocking : {false, true}) {
        // 8388608 is 8 × 1024 × 1024. The flood on standard error can only finish if it is drained
        // while standard output is read; otherwise the child blocks on a full pipe and never
        // reaches its echo.
        auto result = blocking ? run_process_blocking({path, {}}) : run({path, {}}, 20s);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->stderr_bytes.size(), 8388608u);
        EXPECT_EQ(result->stdout_bytes, "done\n");
        EXPECT_EQ(result->exit_code, 0u);
    }
}

TEST_F(ProcessTest, ADeadlineKillsTheWholeGroupAndReapsBeforeAnswering) {
    auto pid_file = dir_ / "pid";
    // The pid comes once the group has a second member.
    auto path = script(
        "hang", "sleep 1000 &\necho $$ > '" + pid_file.string() + "'\nwhile :; do sleep 1; done\n");
    constexpr auto kLimit = 300ms;
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> pid_seen;
    // The predicate records when the pid file first holds a complete line; it reads with 0 ms, so
    // each check reads once.
    auto result = vl::test::run_coro_held_until(run_process({path, {}}, kLimit), [&] {
        if (read_pid(pid_file, 0ms) == 0) return false;
        pid_seen = std::chrono::steady_clock::now();
        return true;
    });
    auto end = std::chrono::steady_clock::now();
    ASSERT_TRUE(pid_seen.has_value()) << "the script never wrote its pid";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessErrorKind::TimedOut);
    EXPECT_GE(end - start, kLimit);
    // The script loops forever, so ending within 10 s of its pid appearing means the deadline's
    // kill ended it.
    EXPECT_LT(end - *pid_seen, 10s) << "the script never ends: only the deadline's kill ends it";
    pid_t pid = read_pid(pid_file);
    EXPECT_TRUE(process_gone(pid)) << "the child is reaped when the run answers";
    // The background sleeps belong to init once their parent is gone; it reaps them soon.
    EXPECT_TRUE(vl::test::until([&] { return group_gone(pid); }, 5s));
}

TEST_F(ProcessTest, AGrandchildHoldingThePipesEndsAtTheDeadline) {
    auto pid_file = dir_ / "pid";
    // The script exits at once, but its background sleep inherits the output pipes, so they never
    // reach end of file until the sleep dies.
    auto path = script("daemon", "sleep 1000 &\necho $$ > '" + pid_file.string() + "'\nexit 0\n");
    auto result = vl::test::run_coro_held_until(run_process({path, {}}, 300ms),
                                                [&] { return read_pid(pid_file, 0ms) != 0; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessErrorKind::TimedOut);
    pid_t pid = read_pid(pid_file, 0ms);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(vl::test::until([&] { return group_gone(pid); }, 5s));
}

TEST_F(ProcessTest, CancellingTheAwaitingOperationKillsTheChild) {
    auto pid_file = dir_ / "pid";
    // exec makes the written pid that of the sleep itself.
    auto path = script("hang", "echo $$ > '" + pid_file.string() + "'\nexec sleep 1000\n");
    asio::io_context context;
    asio::cancellation_signal cancel;
    auto future = asio::co_spawn(context, run_process({path, {}}, 60s),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    pid_t pid = 0;
    asio::steady_timer poll(context);
    // Polls the pid file every 2 ms on the same io_context, then emits terminal cancellation on
    // the slot bound to the run. std::function lets the lambda re-arm itself.
    std::function<void()> watch = [&] {
        poll.expires_after(2ms);
        poll.async_wait([&](std::error_code) {
            auto text = vl::test::read_file(pid_file);
            if (text.empty() || text.back() != '\n') return watch();
            pid = static_cast<pid_t>(std::stoi(text));
            cancel.emit(asio::cancellation_type::terminal);
        });
    };
    watch();
    // The 10 s bound keeps a run that ignores cancellation from hanging the test; the future must
    // already be ready afterwards.
    context.run_for(10s);
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessErrorKind::Cancelled);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(ProcessTest, DroppingThePendingRunKillsAndReapsTheChild) {
    auto pid_file = dir_ / "pid";
    auto path = script("hang", "echo $$ > '" + pid_file.string() + "'\nexec sleep 1000\n");
    pid_t pid = 0;
    {
        asio::io_context context;
        asio::co_spawn(context, run_process({path, {}}, 60s), [](std::exception_ptr, auto) {});
        // Short runs of the context let the child start and write its pid between reads.
        while (pid == 0) {
            context.run_for(5ms);
            pid = read_pid(pid_file, 0ms);
        }
    }  // the io_context goes with the suspended coroutine and the run
    ASSERT_GT(pid, 0);
    // Destroying the io_context destroys the suspended coroutine, which must kill and then reap
    // the child.
    EXPECT_TRUE(vl::test::until([&] { return process_gone(pid); }, 2s));
}

TEST_F(ProcessTest, ConcurrentRunsOnManyWorkersKeepTheirOwnOutput) {
    auto path = script("echo", "printf '%s' \"$1\"; printf '%s' \"$1\" >&2; exit \"$2\"\n");
    vl::runtime::WorkerPool workers(4);
    std::vector<std::future<ProcessResult>> futures;
    // Run i writes 1000 × (i + 1) copies of the letter 'a' + i on both streams and exits with i.
    // For example, run 2 gives 3000 'c's and exit code 2, so output crossed between runs would
    // show.
    for (int i = 0; i < 16; ++i) {
        futures.push_back(asio::co_spawn(
            workers.executor(),
            run_process({path, {std::string(1000 * (i + 1), char('a' + i)), std::to_string(i)}},
                        10s),
            asio::use_future));
    }
    for (int i = 0; i < 16; ++i) {
        auto result = futures[i].get();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        std::string expected(1000 * (i + 1), char('a' + i));
        EXPECT_EQ(result->stdout_bytes, expected);
        EXPECT_EQ(result->stderr_bytes, expected);
        EXPECT_EQ(result->exit_code, static_cast<std::uint32_t>(i));
    }
}

}  // namespace
