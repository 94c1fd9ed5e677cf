// The privileged helper: pkexec runs it as root for the desktop user, under the package's
// polkit action. It accepts exactly "attach -r HOST -b BUSID" and "detach -p PORT", checks every
// part as the program does, and replaces itself with the system's usbip at the path fixed at
// build time, with a minimal environment. Nothing of the caller's environment is used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bus_id.hpp"

#ifndef VL_SYSTEM_USBIP
#error "VL_SYSTEM_USBIP must name the system's usbip"
#endif

namespace {

constexpr std::string_view kName = "usbip-privileged";
constexpr int kRefused = 2;

int refuse(std::string_view reason) {
    std::fprintf(stderr,
                 "%.*s: %.*s\n"
                 "usage: %.*s attach -r HOST -b BUSID\n"
                 "       %.*s detach -p PORT\n",
                 int(kName.size()), kName.data(), int(reason.size()), reason.data(),
                 int(kName.size()), kName.data(), int(kName.size()), kName.data());
    return kRefused;
}

bool is_ipv4(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, 253 bytes at most, and a last
// label that is not all digits (so "1.2.3" is no name; a leading "-" never passes).
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    bool last_all_digits = false;
    while (true) {
        auto dot = host.find('.');
        std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        last_all_digits = true;
        for (char c : label) {
            bool digit = c >= '0' && c <= '9';
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-') return false;
            if (!digit) last_all_digits = false;
        }
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return !last_all_digits;
}

// One to three ASCII digits, below 256.
bool is_port(std::string_view port) {
    if (port.empty() || port.size() > 3) return false;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value < 256;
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
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "attach") {
        if (argc != 6 || std::string_view(argv[2]) != "-r" || std::string_view(argv[4]) != "-b")
            return refuse("attach takes exactly -r HOST -b BUSID");
        std::string host = argv[3];
        if (!is_ipv4(host) && !is_dns_name(host))
            return refuse("not an IPv4 address or a DNS name: " + host);
        if (auto valid = vl::common::check_bus_id(argv[5]); !valid) return refuse(valid.error());
    } else if (command == "detach") {
        if (argc != 4 || std::string_view(argv[2]) != "-p")
            return refuse("detach takes exactly -p PORT");
        if (!is_port(argv[3]))
            return refuse("not a port number below 256: " + std::string(argv[3]));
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
