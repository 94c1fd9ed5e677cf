#include "display.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace vl::test {
namespace {

pid_t g_server = -1;

void stop_server() {
    if (g_server > 0) {
        ::kill(g_server, SIGTERM);
        ::waitpid(g_server, nullptr, 0);
        g_server = -1;
    }
}

// The server's pid and display number, or -1 and "" when it did not start.
std::pair<pid_t, std::string> start_server() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::close(pipe_fds[0]);
        const std::string fd = std::to_string(pipe_fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipe_fds[0]);
    if (number.empty()) {
        ::waitpid(child, nullptr, 0);
        return {-1, ""};
    }
    return {child, number};
}

}  // namespace

void use_private_display() {
    if (g_server > 0) return;
    // Servers started side by side now and then fail to compile their keymap, and such a
    // server gives up; another try succeeds.
    auto server = start_server();
    for (int tries = 1; server.first < 0 && tries < 3; ++tries)
        server = start_server();
    if (server.first < 0) throw std::runtime_error("Xvfb did not start");
    g_server = server.first;
    std::atexit(stop_server);
    ::setenv("DISPLAY", (":" + server.second).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No session bus: without one, GLib would autolaunch a bus for this display (dbus-launch,
    // then a dbus-daemon, which the accessibility bus launcher, its own daemon and registry join)
    // from the main thread of the first web view, waiting without limit for dbus-launch and up to
    // 25 and 30 s for each of the first calls; under load a test was seen 107 s into its run in
    // such a wait, and its time ran out at ctest's limit.
    // Nothing the tests run needs the bus; a socket path that is no socket refuses at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
}

bool enter_private_network() {
    return ::unshare(CLONE_NEWNET) == 0;
}

ProgramTurn::ProgramTurn() {
    const std::string path = "/tmp/velmorandi-link-program-test." + std::to_string(::getuid());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take " + path);
}

ProgramTurn::~ProgramTurn() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vl::test
