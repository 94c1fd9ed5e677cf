#include "platform/keepalive.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

// Read-only TCP options of Windows 10 (ws2ipdef.h of the Windows SDK; not in mingw-w64's).
constexpr int kTcpKeepIdleSeconds = 3;       // TCP_KEEPALIVE
constexpr int kTcpKeepIntervalSeconds = 17;  // TCP_KEEPINTVL

int read_option(SOCKET s, int level, int name) {
    DWORD value = 0;
    int size = sizeof value;
    EXPECT_EQ(::getsockopt(s, level, name, reinterpret_cast<char*>(&value), &size), 0)
        << "option " << name << ": " << ::WSAGetLastError();
    return static_cast<int>(value);
}

using vl::test::under_wine;

// Under wine the socket is a host socket, and wine cannot read the TCP options back; the
// host's table of TCP sockets shows its keep-alive timer instead: the time, in hundredths of
// a second, until the next keep-alive event of the socket bound to `port` on loopback.
std::optional<long> host_keepalive_timer(unsigned short port) {
    std::ifstream table("Z:\\proc\\net\\tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer;
        fields >> slot >> address >> remote >> state >> queues >> timer;
        if (address != local || state != "01") continue;      // established
        if (timer.substr(0, 2) != "02") return std::nullopt;  // no keep-alive timer running
        return std::stol(timer.substr(3), nullptr, 16);
    }
    return std::nullopt;
}

struct Connection {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
    asio::ip::tcp::socket client{context};
    asio::ip::tcp::socket server{context};
    Connection() {
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
};

TEST(KeepaliveWin32, SettingsReachTheSocket) {
    Connection c;
    const SOCKET s = c.client.native_handle();
    EXPECT_EQ(read_option(s, SOL_SOCKET, SO_KEEPALIVE), 0);
    ASSERT_TRUE(enable_tcp_keepalive(c.client.native_handle(), 3s, 1s));
    EXPECT_EQ(read_option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    if (!under_wine()) {
        EXPECT_EQ(read_option(s, IPPROTO_TCP, kTcpKeepIdleSeconds), 3);
        EXPECT_EQ(read_option(s, IPPROTO_TCP, kTcpKeepIntervalSeconds), 1);
        return;
    }
    const auto port = c.client.local_endpoint().port();
    // Idle: the first probe comes 3 s after the last traffic.
    auto idle = host_keepalive_timer(port);
    ASSERT_TRUE(idle) << "no keep-alive timer on the host socket";
    EXPECT_GT(*idle, 200);
    EXPECT_LE(*idle, 300);
    // After the first probe (answered by the peer) the timer runs in steps of the interval.
    std::this_thread::sleep_for(3400ms);
    auto interval = host_keepalive_timer(port);
    ASSERT_TRUE(interval);
    EXPECT_LE(*interval, 100);
}

TEST(KeepaliveWin32, ANonSocketGivesTheOsError) {
    asio::io_context context;  // starts WinSock
    auto result = enable_tcp_keepalive(static_cast<NativeSocket>(INVALID_SOCKET), 5s, 2s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with(" (os error 10038)")) << result.error();
}

}  // namespace
}  // namespace vl::platform
