/*
 * Checks on a real Linux socket that enable_tcp_keepalive turns on SO_KEEPALIVE and sets the idle
 * and interval times in whole seconds. It also checks that a bad descriptor gives the operating
 * system's error text.
 */
#include "platform/keepalive.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os_error.hpp"

TEST(EnableTcpKeepalive, SetsIdleAndIntervalOnTheSocket) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        vl::platform::enable_tcp_keepalive(fd, std::chrono::seconds(5), std::chrono::seconds(2)));
    // The value starts at -1 and stays there if getsockopt fails, so a failed read can never match
    // the expected 1, 5 or 2.
    auto get = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    ::close(fd);
}

TEST(EnableTcpKeepalive, ReportsTheSystemError) {
    auto result =
        vl::platform::enable_tcp_keepalive(-1, std::chrono::seconds(5), std::chrono::seconds(2));
    ASSERT_FALSE(result);
    // -1 is no descriptor, so setting the option fails with EBADF, and the error is that code as
    // os_error_text words it.
    EXPECT_EQ(result.error(), vl::platform::os_error_text(EBADF));
}
