/*
 * Starts a program found on PATH with posix_spawnp and returns its standard output and exit code.
 * Standard input and standard error are opened on /dev/null, and standard output goes to a pipe.
 * The parent reads that pipe until end of file, then reaps the child. Both steps happen before
 * returning, so the call blocks for as long as the tool runs.
 */
#include "link/wifi_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vl::link {

std::optional<WifiToolRun> run_wifi_tool(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int out[2];
    // O_CLOEXEC keeps both ends out of the child and out of any program another thread starts. The
    // dup2 onto descriptor 1 gives the child a copy without the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    WifiToolRun run;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) {
            run.output.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    // The child is reaped even after a read error; an interrupted wait is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_code at -1.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

}  // namespace vl::link
