// The privileged helper: pkexec runs it as root for the desktop user, under the package's
// polkit action. It takes no more than the program ever asks: "attach -r HOST -b BUSID" with the
// Kelvo's address as HOST, and "detach -p PORT" for a port attached from the Kelvo. It checks
// every part as the program does, and replaces itself with the system's usbip at the path fixed
// at build time, with only PATH in its environment, only the standard descriptors open, and
// root's own limits, umask and signal state. Nothing of the caller's environment is used.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bus_id.hpp"
#include "link/kelvo.hpp"

#ifndef VL_SYSTEM_USBIP
#error "VL_SYSTEM_USBIP must name the system's usbip"
#endif
#ifndef VL_VHCI_RECORD_DIR
#error "VL_VHCI_RECORD_DIR must name the folder of the system usbip's connection records"
#endif

namespace {

constexpr std::string_view kName = "usbip-privileged";
constexpr std::string_view kKelvo = vl::link::DEFAULT_DEVICE_HOST;
constexpr int kRefused = 2;

// A request of another form: the usage follows the reason.
int refuse(std::string_view reason) {
    std::fprintf(stderr,
                 "%.*s: %.*s\n"
                 "usage: %.*s attach -r HOST -b BUSID\n"
                 "       %.*s detach -p PORT\n",
                 int(kName.size()), kName.data(), int(reason.size()), reason.data(),
                 int(kName.size()), kName.data(), int(kName.size()), kName.data());
    return kRefused;
}

// A request of the right form for something the helper does not do.
int deny(const std::string& reason) {
    std::fprintf(stderr, "%.*s: %s\n", int(kName.size()), kName.data(), reason.c_str());
    return kRefused;
}

// One to three ASCII digits, below 256; else -1.
int port_number(std::string_view port) {
    if (port.empty() || port.size() > 3) return -1;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value < 256 ? value : -1;
}

// Empty when the open file is root's and nobody else may write it; else what it is.
std::string not_roots(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    if (st.st_uid != 0) return "belongs to user " + std::to_string(st.st_uid) + ", not to root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by others than root";
    return {};
}

// The system's usbip writes "HOST PORT BUSID" into <folder>/port<N> when it attaches port N and
// removes it on detach. Only a port whose record begins with the Kelvo's address is detached:
// another user's attach from elsewhere stays. A record is believed only from root's folder and
// as root's own file, never through a symbolic link: anyone else could write one that names the
// Kelvo. Both are checked on the descriptors that are read, so nothing can be swapped in between.
// Empty when it is; else the reason.
std::string check_recorded_for_kelvo(int port) {
    std::string number = std::to_string(port);
    std::string folder = VL_VHCI_RECORD_DIR;
    std::string name = "port" + number;
    std::string path = folder + "/" + name;
    std::string only =
        "; only ports attached from the Kelvo at " + std::string(kKelvo) + " are detached";
    std::string record = "the connection record of port " + number;
    auto cannot_read = [&](const std::string& what, int error) {
        return "cannot read " + record + " (" + what + ": " + std::strerror(error) + ")" + only;
    };

    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        int error = errno;
        // A link is refused as "not a folder"; lstat only names it.
        struct stat link {};
        if (lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "the folder of the connection records (" + folder + ") is a symbolic link" +
                   only;
        return cannot_read(folder, error);
    }
    if (auto what = not_roots(dir); !what.empty()) {
        close(dir);
        return "the folder of the connection records (" + folder + ") " + what + only;
    }
    // Non-blocking: a FIFO in place of the record must not hold the helper.
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    int error = fd < 0 ? errno : 0;
    close(dir);
    if (error == ELOOP) return record + " (" + path + ") is a symbolic link" + only;
    if (error != 0) return cannot_read(path, error);
    if (auto what = not_roots(fd); !what.empty()) {
        close(fd);
        return record + " (" + path + ") " + what + only;
    }

    std::string expected = std::string(kKelvo) + ' ';
    std::string head(expected.size(), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        ssize_t n = read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(fd);
    if (error != 0) return cannot_read(path, error);
    if (got != head.size() || head != expected) return record + " does not name the Kelvo" + only;
    return {};
}

// The caller's limits, umask, signal mask, ignored signals and interval timers all survive
// pkexec and exec: lowered, they could stop root's tool half-way through writing its record.
// The tool gets root's defaults instead. Left as they are: the limits that root's capabilities
// lift (processes, locked memory) or that the tool never meets (queued signals, message queues,
// locks, nice and real-time priorities).
struct RootLimit {
    int resource;
    const char* name;
    rlim_t soft;
    rlim_t hard;
};
constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr RootLimit kRootLimits[] = {
    {RLIMIT_FSIZE, "file size", kUnlimited, kUnlimited},
    {RLIMIT_CPU, "CPU time", kUnlimited, kUnlimited},
    {RLIMIT_AS, "address space", kUnlimited, kUnlimited},
    {RLIMIT_DATA, "data size", kUnlimited, kUnlimited},
    {RLIMIT_STACK, "stack size", rlim_t(8) << 20, kUnlimited},
    {RLIMIT_NOFILE, "open files", 1024, 4096},
    // no core of root's memory where the caller asked for one
    {RLIMIT_CORE, "core file size", 0, kUnlimited},
};

// Empty when the tool will start in root's own state; else the reason.
std::string reset_inherited_state() {
    itimerval stopped{};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        if (setitimer(timer, &stopped, nullptr) != 0)
            return std::string("cannot stop the caller's timers: ") + std::strerror(errno);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    // The C library refuses the few signals it keeps for itself, and sets them up when it uses
    // them.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &standard, nullptr);
    for (const auto& limit : kRootLimits) {
        rlimit value{limit.soft, limit.hard};
        if (setrlimit(limit.resource, &value) == 0) continue;
        // Without the right to raise hard limits (root in a container may lack it) the caller's
        // hard limit stays, as long as root's soft one fits under it.
        int error = errno;
        rlimit current{};
        if (error == EPERM && getrlimit(limit.resource, &current) == 0 &&
            limit.soft <= current.rlim_max) {
            value.rlim_max = current.rlim_max;
            if (setrlimit(limit.resource, &value) == 0) continue;
            error = errno;
        }
        return std::string("cannot raise the caller's limit on ") + limit.name +
               " to root's: " + std::strerror(error);
    }
    umask(022);
    // Last, so that a signal the caller left pending ends the helper rather than the tool.
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        return std::string("cannot clear the caller's signal mask: ") + std::strerror(errno);
    return {};
}

// A closed standard descriptor would be taken by the next file the tool opens.
bool standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!standard_descriptors_open()) return kRefused;
    // Whatever the caller left open stays with the caller, not with a tool run as root.
    closefrom(3);
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "attach") {
        if (argc != 6 || std::string_view(argv[2]) != "-r" || std::string_view(argv[4]) != "-b")
            return refuse("attach takes exactly -r HOST -b BUSID");
        if (argv[3] != kKelvo)
            return deny("attaches only from the Kelvo at " + std::string(kKelvo) + ", not from " +
                        argv[3]);
        if (auto valid = vl::common::check_bus_id(argv[5]); !valid) return refuse(valid.error());
    } else if (command == "detach") {
        if (argc != 4 || std::string_view(argv[2]) != "-p")
            return refuse("detach takes exactly -p PORT");
        int port = port_number(argv[3]);
        if (port < 0) return refuse("not a port number below 256: " + std::string(argv[3]));
        if (auto reason = check_recorded_for_kelvo(port); !reason.empty()) return deny(reason);
    } else {
        return refuse("the command must be attach or detach");
    }

    if (auto reason = reset_inherited_state(); !reason.empty()) return deny(reason);

    char tool[] = VL_SYSTEM_USBIP;
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    argv[0] = tool;
    execve(tool, argv, environment);
    std::fprintf(stderr, "%.*s: cannot run %s: %s\n", int(kName.size()), kName.data(), tool,
                 std::strerror(errno));
    return 1;
}
