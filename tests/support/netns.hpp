#pragma once
// Network changes made in-process, so a test or benchmark can time from the change itself
// rather than from the start of a helper program.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vl::test {

// Adds the IPv4 address 10.77.<n/250>.<n%250+1> to the loopback device as the alias lo:<n>.
// Only for a private network namespace; answers false when the system refuses it.
inline bool add_loopback_address(int n) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo:%d", n % 10000);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const std::string text = "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    const bool done = ::ioctl(s, SIOCSIFADDR, &request) == 0;
    ::close(s);
    return done;
}

}  // namespace vl::test
