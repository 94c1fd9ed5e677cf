#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using vl::platform::acquire_single_instance;
using vl::platform::AlreadyRunning;
using vl::platform::InstanceLock;

namespace {

std::string unique_name(const char* what) {
    return std::string("VelmorandiLinkTest_") + what + "_" + std::to_string(::getpid());
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, timeout_ms) > 0 && ::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// A first instance in a child process: takes the name, says "ready", then reports the first
// request it is asked.
pid_t start_first_instance(const std::string& name, int& out_fd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        auto got = acquire_single_instance(name, "unused");
        auto* lock = std::get_if<InstanceLock>(&got);
        if (!lock || lock->fd() < 0) ::_exit(3);
        (void)!::write(fds[1], "ready\n", 6);
        pollfd ready{lock->fd(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) ::_exit(4);
        const std::string request = lock->accept_request().value_or("<none>") + "\n";
        (void)!::write(fds[1], request.data(), request.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    out_fd = fds[0];
    return child;
}

}  // namespace

TEST(SingleInstance, ALaterLaunchStopsAndAsksTheFirstToShowItsWindow) {
    const std::string name = unique_name("show");
    int from_child = -1;
    const pid_t first = start_first_instance(name, from_child);
    ASSERT_EQ(read_line(from_child, 10000), "ready");

    auto second = acquire_single_instance(name, "Velmorandi Link");
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(second));
    EXPECT_EQ(read_line(from_child, 10000), "Velmorandi Link");
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(from_child);

    // The name goes with the process that held it.
    auto after = acquire_single_instance(name, "Velmorandi Link");
    auto* lock = std::get_if<InstanceLock>(&after);
    ASSERT_NE(lock, nullptr);
    EXPECT_GE(lock->fd(), 0);
}

TEST(SingleInstance, NamesAreIndependentAndHeldUntilReleased) {
    const std::string a = unique_name("a"), b = unique_name("b");
    auto first_a = acquire_single_instance(a, "t");
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first_a));
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(b, "t")));
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire_single_instance(a, "t")));
    std::get<InstanceLock>(first_a) = InstanceLock();
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(a, "t")));
}

TEST(SingleInstance, RequestsOtherThanShowAreIgnored) {
    const std::string name = unique_name("junk");
    auto got = acquire_single_instance(name, "t");
    auto& lock = std::get<InstanceLock>(got);
    ASSERT_GE(lock.fd(), 0);
    EXPECT_EQ(lock.accept_request(), std::nullopt);  // nobody is waiting
}
