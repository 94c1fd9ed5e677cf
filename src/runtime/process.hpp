#pragma once
// Child processes of the runtime: a program started with an argument vector (never through a
// shell), its standard output and standard error captured through pipes.
//
// The child runs in a process group of its own (on Windows: a job object, and without a
// console window). Whenever a run ends before the child has exited (deadline, cancellation,
// or the awaiting task being destroyed) the whole group is killed and the child is reaped: no
// zombie and no orphan is left behind.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vl::runtime {

enum class StdinMode : std::uint8_t {
    Null,    // /dev/null (NUL): every read is at end of file
    Closed,  // no descriptor 0 at all
};

struct ProcessCommand {
    // A name without a folder is searched for the way the system does (PATH; on Windows the
    // program's own folder and the system folders first); anything else is used as it is.
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program itself
    StdinMode stdin_mode = StdinMode::Null;
};

struct ProcessOutput {
    // The exit status, or 128 + the signal number when a signal ended the child; on Windows
    // the process exit code.
    std::uint32_t exit_code = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

enum class ProcessErrorKind : std::uint8_t {
    Start,      // the program could not be started
    Io,         // waiting for the exit or reading a pipe failed
    TimedOut,   // the deadline passed before the exit and the end of both pipes
    Cancelled,  // the awaiting operation was cancelled
};

struct ProcessError {
    ProcessErrorKind kind;
    std::string message;  // the OS error as os_error_text gives it, for Start and Io
};

using ProcessResult = std::expected<ProcessOutput, ProcessError>;

// Runs the command to its end without holding a worker thread: the pipes are read and the exit
// awaited (through a pidfd) concurrently, all bounded by `timeout` counted from the start.
// Honours per-operation cancellation (terminal, partial and total alike).
asio::awaitable<ProcessResult> run_process(ProcessCommand command,
                                           std::chrono::steady_clock::duration timeout);

// The same capture rules, blocking the calling thread until the child exits and both pipes
// end; no time limit. For jobs on the blocking pool.
ProcessResult run_process_blocking(const ProcessCommand& command);

}  // namespace vl::runtime
