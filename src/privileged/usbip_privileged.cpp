// The privileged helper: pkexec runs it as root for the desktop user, under the package's
// polkit action. It takes no more than the program ever asks: "attach -r HOST -b BUSID" with the
// Kelvo's address as HOST, and "detach -p PORT" for a port attached from the Kelvo. It checks
// every part as the program does, and replaces itself with the system's usbip at the path fixed
// at build time, with only PATH in its environment and only the standard descriptors open.
// Nothing of the caller's environment is used.
#include <fcntl.h>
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

// The system's usbip writes "HOST PORT BUSID" into <folder>/port<N> when it attaches port N and
// removes it on detach. Only a port whose record begins with the Kelvo's address is detached:
// another user's attach from elsewhere stays. Empty when it is; else the reason.
std::string check_recorded_for_kelvo(int port) {
    std::string number = std::to_string(port);
    std::string path = std::string(VL_VHCI_RECORD_DIR) + "/port" + number;
    std::string only =
        "; only ports attached from the Kelvo at " + std::string(kKelvo) + " are detached";
    std::string expected = std::string(kKelvo) + ' ';
    std::string head(expected.size(), '\0');
    std::size_t got = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    int error = fd < 0 ? errno : 0;
    while (fd >= 0 && got < head.size()) {
        ssize_t n = read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    if (fd >= 0) close(fd);
    if (error != 0)
        return "cannot read the connection record of port " + number + " (" + path + ": " +
               std::strerror(error) + ")" + only;
    if (got != head.size() || head != expected)
        return "the connection record of port " + number + " does not name the Kelvo" + only;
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

    char tool[] = VL_SYSTEM_USBIP;
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    argv[0] = tool;
    execve(tool, argv, environment);
    std::fprintf(stderr, "%.*s: cannot run %s: %s\n", int(kName.size()), kName.data(), tool,
                 std::strerror(errno));
    return 1;
}
