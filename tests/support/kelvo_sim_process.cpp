/*
 * Runs the simulator binary as a child whose standard output feeds a pipe. A reader thread splits
 * that output into lines under the mutex, and waiters sleep on the condition variable until a
 * matching line or the end of output arrives. The constructor reads the ports from the ready line,
 * control() opens a fresh connection for each command, and stop() ends the child before joining
 * the reader.
 */
#include "kelvo_sim_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

extern char** environ;

namespace vl::test {

KelvoSimProcess::KelvoSimProcess(std::vector<std::string> extra_args) {
    // Port 0 everywhere lets the system pick free ports, which the simulator reports back in its
    // ready line.
    std::vector<std::string> args = {VL_BINARY_DIR "/kelvo-sim",
                                     "--address",
                                     "127.0.0.1",
                                     "--usbip-port",
                                     "0",
                                     "--web-port",
                                     "0",
                                     "--can-port-1",
                                     "0",
                                     "--can-port-2",
                                     "0",
                                     "--control-port",
                                     "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Both ends close on exec; the dup2 onto descriptor 1 gives the child a copy without that
    // flag, so the child keeps only its standard output.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (rc != 0) {
        ::close(out_);
        throw std::runtime_error(std::string("cannot start ") + argv[0]);
    }
    // The reader must run before the wait, since wait_for_line only sees lines the reader has
    // stored.
    reader_ = std::thread([this] { read_output(); });

    if (!wait_for_line("ready ")) {
        // The constructor throws, so no destructor runs; stop() reaps the child and joins the
        // reader, since a joinable thread destroyed here would end the program.
        stop();
        throw std::runtime_error("kelvo-sim did not get ready");
    }
    static const std::regex ready(
        R"(ready usbip=(\d+) web=(\d+) can1=(\d+|-) can2=(\d+|-) control=(\d+))");
    for (const auto& line : lines()) {
        std::smatch m;
        if (!std::regex_search(line, m, ready)) continue;
        // A "-" (a CAN port) becomes 0; with several ready lines, the last one wins.
        auto port = [&](int i) {
            return m[i] == "-" ? std::uint16_t{0} : static_cast<std::uint16_t>(std::stoi(m[i]));
        };
        usbip_ = port(1), web_ = port(2), can1_ = port(3), can2_ = port(4), control_ = port(5);
    }
}

KelvoSimProcess::~KelvoSimProcess() {
    stop();
}

// SIGTERM and then waitpid reap the child, and the join waits for the reader to reach end of file
// on the pipe.
void KelvoSimProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void KelvoSimProcess::read_output() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(out_, chunk, sizeof chunk);
        // End of file or an error ends the loop, and a last line without a line feed is never
        // stored.
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<std::string> KelvoSimProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool KelvoSimProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate also stops on ended_, so a child that exits early ends the wait at once. The
    // second check then tells a found line from an ended stream: an exit before "ready " makes the
    // wait answer true and the check false, so the result is false.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return ended_;
    }) && [&] {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }();
}

std::string KelvoSimProcess::control(const std::string& line) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(control_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "error: control port unreachable";
    }
    std::string request = line + "\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    // Reading one byte at a time leaves nothing after the reply's line feed unread. The line feed
    // itself is dropped, and a closed connection ends the reply early.
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        reply.push_back(c);
    ::close(fd);
    return reply;
}

}  // namespace vl::test
