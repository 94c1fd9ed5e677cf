/*
 * Starts a tool with posix_spawn, its standard output and standard error on pipes, in a process
 * group of its own. It then drives the tool either by blocking (poll over both pipes, then waitid)
 * or asynchronously through PidfdRun. PidfdRun watches a pidfd for the exit and reads both pipes,
 * with every handler on the strand. Exits are inspected with WNOWAIT, so the unreaped child keeps
 * its group id taken for kill_group. The answer is decided once, in finish. The last holder of a
 * PidfdRun kills and reaps a child not yet reaped, on the blocking pool if the kill has not
 * landed.
 */
#include "runtime/process_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/os_error.hpp"
#include "runtime/blocking_pool.hpp"

// Passed to every spawn, so the child inherits this process's environment.
extern char** environ;

namespace vl::runtime {
namespace {

using detail::kReadChunk;

// Owns one descriptor, with -1 for none. reset closes the held descriptor, and release hands it
// over unclosed, as adopt needs once asio has taken it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

ProcessError os_failure(ProcessErrorKind kind, int code) {
    return ProcessError{kind, platform::os_error_text(code)};
}

// Keeps a pipe end off descriptors 0 to 2, which the child's dup2 actions write over.
std::expected<UniqueFd, int> above_std_streams(int fd) {
    // Owned from the start, so the low original is closed both when fcntl fails and after its
    // duplicate replaces it.
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    // Gives the lowest free descriptor of at least 3 and keeps close-on-exec.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // Both ends are close-on-exec. The child sees the write ends only through its dup2 actions,
    // whose copies do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd read_end(fds[0]);
    // If the stderr write end were descriptor 1, the dup2 of stdout onto 1 would close it before
    // it could be copied onto 2. Moving both ends above 2 rules that out.
    auto write_end = above_std_streams(fds[1]);
    if (!write_end) return std::unexpected(write_end.error());
    auto read_moved = above_std_streams(read_end.release());
    if (!read_moved) return std::unexpected(read_moved.error());
    return Pipe{std::move(*read_moved), std::move(*write_end)};
}

struct SpawnedChild {
    pid_t pid = -1;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
};

// Pairs init and destroy for the spawn settings. The members stay public so configure_spawn and
// spawn_child can pass them to the spawn calls.
class SpawnSettings {
  public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Answers 0 or the first nonzero error number. Each later step runs only while rc is still 0.
int configure_spawn(SpawnSettings& s, StdinMode stdin_mode, int out_fd, int err_fd) {
    int rc = stdin_mode == StdinMode::Null
                 ? ::posix_spawn_file_actions_addopen(&s.actions_, 0, "/dev/null", O_RDONLY, 0)
                 : ::posix_spawn_file_actions_addclose(&s.actions_, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions_, out_fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&s.actions_, err_fd, 2);
    // Nothing of ours but the three streams reaches the tool.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);
    if (rc != 0) return rc;

    // Its own process group lets one kill reach whatever the tool started in turn; signal
    // dispositions and the mask are the defaults, whatever the starting thread had.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = ::posix_spawnattr_setflags(
        &s.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's group id equal its pid, which is what kill_group's -pid relies on.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&s.attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr_, &all);
    return rc;
}

std::expected<SpawnedChild, ProcessError> spawn_child(const ProcessCommand& command) {
    auto out = make_pipe();
    if (!out) return std::unexpected(os_failure(ProcessErrorKind::Start, out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(os_failure(ProcessErrorKind::Start, err.error()));

    SpawnSettings settings;
    int rc =
        configure_spawn(settings, command.stdin_mode, out->write_end.get(), err->write_end.get());
    if (rc != 0) return std::unexpected(os_failure(ProcessErrorKind::Start, rc));

    const std::string program = command.program.string();
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    // argv[0] is the program exactly as given. The casts only fit the spawn signature, and the
    // strings outlive the spawn call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : command.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // Without a slash the name is searched on PATH by posix_spawnp. With one, it is used as a
    // path.
    const bool search_path = program.find('/') == std::string::npos;
    rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &settings.actions_, &settings.attr_,
                                      argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), &settings.actions_, &settings.attr_,
                                     argv.data(), environ);
    // rc is the spawn's error number. On this path the Pipe objects close all four ends.
    if (rc != 0) return std::unexpected(os_failure(ProcessErrorKind::Start, rc));
    // The write ends close here, so the pipes end when the child's copies do.
    return SpawnedChild{pid, std::move(out->read_end), std::move(err->read_end)};
}

// Any other si_code means a signal ended the child and si_status holds its number. SIGKILL (9),
// for example, gives 137.
std::uint32_t exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    return 128u + static_cast<std::uint32_t>(info.si_status);
}

void kill_group(pid_t pid) {
    // Safe against reuse of the number: the child is never reaped before this, so its
    // process group id stays taken.
    ::kill(-pid, SIGKILL);
}

// Blocks until the child has exited; answers its siginfo.
std::optional<siginfo_t> wait_exit_blocking(pid_t pid, int options) {
    siginfo_t info{};
    // Retries only EINTR. On any other error errno still holds the cause, which
    // run_process_blocking reads when it gets nothing.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options) != 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return info;
}

// One asynchronous run. Every handler runs on the strand; the object lives as long as one of
// its operations is outstanding, and whoever lets go of it last kills and reaps the child.
using Descriptor = asio::posix::stream_descriptor;

class PidfdRun final : public detail::ChildRun<Descriptor, Descriptor> {
  public:
    static std::expected<std::shared_ptr<detail::ProcessRun>, ProcessError> create(
        const asio::any_io_executor& executor, SpawnedChild child) {
        // The run exists before the pidfd, so on each failure below, its destructor handles
        // whatever is left.
        auto run = std::shared_ptr<PidfdRun>(new PidfdRun(executor, child.pid));
        // glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
        // Without a pidfd the exit cannot be awaited, so the group is killed and reaped at once.
        // reaped_ then keeps the destructor from signalling a pid that may have been reused.
        if (pidfd < 0) {
            int code = errno;
            kill_group(child.pid);
            wait_exit_blocking(child.pid, 0);
            run->reaped_ = true;
            return std::unexpected(os_failure(ProcessErrorKind::Start, code));
        }
        UniqueFd owned_pidfd(pidfd);
        auto adopted = run->adopt(owned_pidfd, child.stdout_fd, child.stderr_fd);
        // Returning drops the only reference. The destructor then kills and reaps the child, and
        // descriptors asio did not take close with their UniqueFd owners.
        if (!adopted) return std::unexpected(std::move(adopted.error()));
        return run;
    }

    ~PidfdRun() override {
        if (reaped_) return;
        kill_group(pid_);
        // The pidfd is taken out of exit_, so after this object is gone the pool job, not asio,
        // closes it.
        int pidfd = exit_.is_open() ? exit_.release() : -1;
        siginfo_t info{};
        // With WNOHANG, a zero si_pid means the child has not exited yet.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0) {
            if (pidfd >= 0) ::close(pidfd);
            return;
        }
        // SIGKILL is on its way but may take a moment to land; reap it off the workers.
        default_blocking_pool().submit([pid = pid_, pidfd] {
            wait_exit_blocking(pid, 0);
            if (pidfd >= 0) ::close(pidfd);
        });
    }

  private:
    void fail(ProcessError error) override { finish(std::unexpected(std::move(error))); }

    PidfdRun(const asio::any_io_executor& executor, pid_t pid) : ChildRun(executor), pid_(pid) {}

    void begin() override {
        // A cancellation may have come first: then only the exit is left to await.
        wait_for_exit();
        // Set when a cancellation ran first or the exit check failed. Either way, no deadline or
        // reads start.
        if (result_) return;
        watch_deadline();
        read(out_);
        read(err_);
    }

    // Each chunk chains the next read until end of file. Once result_ is set, finish has closed
    // the handle, and whatever error that yields is ignored. The captured self keeps the stream
    // alive.
    void read(Stream& stream) {
        read_chunk(stream, [self = self_as<PidfdRun>(), &stream](std::error_code ec) {
            if (self->result_) return;
            if (ec == asio::error::eof) {
                stream.ended = true;
                self->check_done();
            } else if (ec) {
                self->fail(ProcessError{ProcessErrorKind::Io, platform::os_error_text(ec)});
            } else {
                self->read(stream);
            }
        });
    }

    void wait_for_exit() {
        // Queued before the check below: an exit after the check then finds the wait in
        // place (the descriptor is edge triggered, so an earlier edge may already be gone).
        exit_.async_wait(
            Descriptor::wait_read,
            asio::bind_executor(strand_, [self = self_as<PidfdRun>()](std::error_code ec) {
                // The abort that follows exited_ is the cancel in poll_exit. Any other error ends
                // the run with Io.
                if (ec == asio::error::operation_aborted && self->exited_) return;
                if (ec) {
                    self->exit_wait_failed_ = true;
                    self->finish(std::unexpected(
                        ProcessError{ProcessErrorKind::Io, platform::os_error_text(ec)}));
                    return;
                }
                self->poll_exit();
            }));
        if (!exited_) poll_exit(/*from_check=*/true);
    }

    // Looks at the exit without reaping: the zombie keeps the process group id taken.
    void poll_exit(bool from_check = false) {
        if (exited_) return;
        siginfo_t info{};
        // WNOWAIT leaves the child waitable, so it is reaped only in reap_and_complete.
        if (::waitid(P_PIDFD, static_cast<id_t>(exit_.native_handle()), &info,
                     WEXITED | WNOHANG | WNOWAIT) != 0) {
            int code = errno;
            if (code == EINTR) return poll_exit(from_check);
            // Marks the exit as unawaitable so finish answers now. The cancelled wait then fails
            // with exited_ still false, and its finish call is a no-op because result_ is set.
            exit_wait_failed_ = true;
            exit_.cancel();
            finish(std::unexpected(os_failure(ProcessErrorKind::Io, code)));
            return;
        }
        // Not exited yet. From the handler the wait is queued again. From the check, the wait
        // queued in wait_for_exit is still pending.
        if (info.si_pid == 0) {
            if (!from_check) wait_for_exit();
            return;
        }
        exited_ = true;
        exit_code_ = exit_code_of(info);
        // Without this cancel the wait queued just before the check would stay pending. Its
        // aborted handler returns because exited_ is now set.
        if (from_check) exit_.cancel();
        // An answer decided earlier, such as TimedOut after the kill, was only waiting for this
        // exit.
        if (result_)
            reap_and_complete(std::move(*result_));
        else
            check_done();
    }

    void check_done() {
        if (exited_ && out_.ended && err_.ended)
            finish(ProcessOutput{exit_code_, std::move(out_.bytes), std::move(err_.bytes)});
    }

    // Only the first result counts. result_ stays engaged even after reap_and_complete moves out
    // of it, so every later handler sees the run as decided.
    void finish(ProcessResult result) {
        if (result_) return;
        result_ = std::move(result);
        std::error_code ignored;
        deadline_.cancel();
        out_.handle.close(ignored);
        err_.handle.close(ignored);
        // A failed run kills the group. If the exit has not been seen yet, the pending pidfd wait
        // later sees it, and poll_exit reaps and answers with the stored result.
        if (!result_->has_value()) kill_group(pid_);
        // Answer once the child is gone; when its exit cannot be awaited the destructor
        // reaps it.
        if (exited_ || exit_wait_failed_) reap_and_complete(std::move(*result_));
    }

    // Reaping by pidfd with WNOHANG suffices because exited_ means the exit was already seen.
    // Without exited_ (the exit wait failed), the answer goes out now and the destructor kills and
    // reaps.
    void reap_and_complete(ProcessResult result) {
        if (exited_) {
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(exit_.native_handle()), &info, WEXITED | WNOHANG);
            reaped_ = true;
            std::error_code ignored;
            exit_.close(ignored);
        }
        complete(std::move(result));
    }

    pid_t pid_;
    // exited_ means the exit was seen but not necessarily reaped. reaped_ tells the destructor
    // there is nothing left to kill.
    bool exited_ = false;
    bool exit_wait_failed_ = false;
    bool reaped_ = false;
    std::uint32_t exit_code_ = 0;
};

}  // namespace

// Reads both pipes until each reaches end of file, then reaps. There is no time limit. A read or
// poll failure kills the group first, so the reap cannot hang on a live child.
ProcessResult run_process_blocking(const ProcessCommand& command) {
    auto child = spawn_child(command);
    if (!child) return std::unexpected(std::move(child.error()));

    std::array<pollfd, 2> fds{
        {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}}};
    std::array<std::string, 2> bytes;
    int open = 2;
    std::optional<ProcessError> failure;
    while (open > 0 && !failure) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            failure = os_failure(ProcessErrorKind::Io, errno);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::size_t filled = bytes[i].size();
            // Grows the buffer by one chunk and trims it back to what read returned.
            bytes[i].resize(filled + kReadChunk);
            ssize_t n = ::read(fds[i].fd, bytes[i].data() + filled, kReadChunk);
            bytes[i].resize(filled + (n > 0 ? static_cast<std::size_t>(n) : 0));
            // This skips to the next descriptor. A still-pending descriptor is reported again by
            // the next poll.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = os_failure(ProcessErrorKind::Io, errno);
                break;
            }
            // End of file, also after POLLHUP, when the child's copy of the write end has closed.
            if (n == 0) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            }
        }
    }
    if (failure) kill_group(child->pid);
    // Reaped even after a failure, so no zombie remains.
    auto info = wait_exit_blocking(child->pid, 0);
    if (failure) return std::unexpected(std::move(*failure));
    if (!info) return std::unexpected(os_failure(ProcessErrorKind::Io, errno));
    return ProcessOutput{exit_code_of(*info), std::move(bytes[0]), std::move(bytes[1])};
}

std::expected<std::shared_ptr<detail::ProcessRun>, ProcessError> detail::start_child(
    const asio::any_io_executor& executor, const ProcessCommand& command) {
    auto child = spawn_child(command);
    if (!child) return std::unexpected(std::move(child.error()));
    return PidfdRun::create(executor, std::move(*child));
}

}  // namespace vl::runtime
