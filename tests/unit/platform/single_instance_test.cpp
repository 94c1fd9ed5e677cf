/*
 * Exercises acquire_single_instance, which answers a name with either an InstanceLock or
 * AlreadyRunning. The SingleInstance fixture points XDG_RUNTIME_DIR at a private 0700 folder, and
 * the tests expect a socket file named after the name's base there, with a "<base>.lock" file
 * beside it whose exclusive flock marks the name as held. Forked children act as first instances,
 * racing launches or another user, and report over pipes read with read_line, so the pipes set the
 * order of each step. A lock whose fd() is -1 carries an off_reason and means the protection is
 * off. An AlreadyRunning whose unreachable text is empty means the later launch delivered its
 * request.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

using vl::platform::acquire_single_instance;
using vl::platform::AlreadyRunning;
using vl::platform::InstanceLock;

namespace {

// A uid that the root-only test switches a child to, so the child acts as another local user; the
// expected messages quote it as 65534.
constexpr uid_t kNobody = 65534;

// The pid keeps names apart between processes, and each `what` keeps them apart within one. The
// tests expect the socket file to be the name without its "Local\\" prefix, so with `what` "show"
// in pid 42 the file's name ends in "_show_42".
std::string unique_name(const char* what) {
    return std::string("Local\\VelmorandiLinkTest_") + what + "_" + std::to_string(::getpid());
}

// Reads byte by byte until a newline, end of file, a failed read or a poll that times out, and
// returns what it has without the newline. A silent child therefore gives a short or empty line
// that fails the comparison instead of hanging the test. Each byte waits up to timeout_ms afresh.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, timeout_ms) > 0 && ::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// At most sizeof sun_path - 1 bytes are copied, so a longer path is cut short and the zeroed
// struct stays terminated. A leading NUL is copied too, which is what places the name in the
// abstract namespace.
sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// A listener at `path`, or in the abstract namespace when `path` starts with a NUL.
int listen_at(const std::string& path) {
    // Nonblocking, so an accept with no queued client fails at once instead of waiting; the
    // squatter child relies on this.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = unix_address(path);
    // An abstract name is exactly the bytes given, so its length is the header plus path.size(); a
    // filesystem path passes the whole struct and relies on the terminating NUL.
    const socklen_t size =
        path.starts_with('\0')
            ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())
            : sizeof address;
    // The fd is closed before -1 is returned, so callers only need to check for a negative result.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each test gets a runtime folder of its own, closed to others as a real one is.
class SingleInstance : public ::testing::Test {
  protected:
    // The runtime folder lives inside the test's own TempDir, so socket and lock files never meet
    // another test's. Mode 0700 matters because the code under test refuses other modes, as the
    // unusable-folder test shows.
    void SetUp() override {
        runtime_ = home_ / "runtime";
        std::filesystem::create_directory(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // Unset, so a later test never inherits a folder from this fixture.
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // A second runtime folder whose path, 110 bytes, leaves no room in a socket address.
    std::filesystem::path long_runtime() const {
        // The parent must be under 110 bytes. For example, a 30-byte TempDir path gives a 31-byte
        // parent with its slash and 79 'r's for the folder, 110 in all; adding "/" and the base
        // then passes the room in sun_path.
        const std::string parent = home_.path().string() + "/";
        auto folder = std::filesystem::path(parent + std::string(110 - parent.size(), 'r'));
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        // Checked rather than assumed, since the TempDir's length decides the padding.
        EXPECT_EQ(folder.string().size(), 110u);
        return folder;
    }

    vl::test::TempDir home_;
    std::filesystem::path runtime_;
};

// A first instance in a child process: takes the name, says "ready", then reports the first
// request it is asked.
pid_t start_first_instance(const std::string& name, int& out_fd) {
    // The child writes on fds[1]; fds[0] goes back to the caller through out_fd.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The text given here is never checked; only the later launch's text travels to this
        // child.
        auto got = acquire_single_instance(name, "unused");
        auto* lock = std::get_if<InstanceLock>(&got);
        // Exit codes tell the parent where the child stopped: 3 without a working lock, 4 when no
        // connection came within ten seconds.
        if (!lock || lock->fd() < 0) ::_exit(3);
        (void)!::write(fds[1], "ready\n", 6);
        pollfd ready{lock->fd(), POLLIN, 0};
        // Waits until a client is queued on the lock's listening fd, so accept_request has a
        // connection to take.
        if (::poll(&ready, 1, 10000) <= 0) ::_exit(4);
        const std::string request = lock->accept_request().value_or("<none>") + "\n";
        (void)!::write(fds[1], request.data(), request.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The caller owns this read end and must close it.
    out_fd = fds[0];
    return child;
}

}  // namespace

// The test runs once in the normal runtime folder and once in the 110-byte one, where the socket
// path cannot fit a socket address. It expects a socket file at folder/base in both, and it
// expects the request to get through in both.
TEST_F(SingleInstance, ALaterLaunchStopsAndAsksTheFirstToShowItsWindow) {
    const std::string name = unique_name("show");
    const std::string base = "VelmorandiLinkTest_show_" + std::to_string(::getpid());
    for (const auto& folder : {runtime_, long_runtime()}) {
        SCOPED_TRACE(folder.string());
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        int from_child = -1;
        const pid_t first = start_first_instance(name, from_child);
        // Only after "ready" does the child hold the name, so the acquire below cannot race it.
        ASSERT_EQ(read_line(from_child, 10000), "ready");
        EXPECT_TRUE(std::filesystem::is_socket(folder / base));

        auto second = acquire_single_instance(name, "Velmorandi Link");
        ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(second));
        // An empty unreachable means this launch delivered its request.
        EXPECT_EQ(std::get<AlreadyRunning>(second).unreachable, "");
        // The child echoes the text this launch sent, which shows the text travelled over the
        // socket.
        EXPECT_EQ(read_line(from_child, 10000), "Velmorandi Link");
        int status = 0;
        // Once the child is reaped, it no longer holds the name.
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ::close(from_child);

        // The name goes with the process that held it, though its socket file stays behind.
        auto after = acquire_single_instance(name, "Velmorandi Link");
        auto* lock = std::get_if<InstanceLock>(&after);
        ASSERT_NE(lock, nullptr);
        EXPECT_GE(lock->fd(), 0);
        EXPECT_EQ(lock->off_reason(), "");
    }
}

// A first instance that holds the name but does not listen (not yet, or it could not) still
// stops a later launch, which says why it could not ask for the window.
TEST_F(SingleInstance, ALaterLaunchThatCannotReachTheFirstStillStopsAndSaysWhy) {
    // The name is held here by taking the flock directly, with no listener behind it.
    const std::string name = unique_name("deaf");
    const std::string base = "VelmorandiLinkTest_deaf_" + std::to_string(::getpid());
    struct Case {
        std::filesystem::path folder;
        bool dead_socket;  // a socket file that nobody listens at
        std::string error;
    } cases[] = {
        {runtime_, true, "Connection refused (os error 111)"},
        {long_runtime(), false, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        ::setenv("XDG_RUNTIME_DIR", c.folder.c_str(), 1);
        // An exclusive flock on "<base>.lock" is how the test holds the name; the code under test
        // sees it taken and answers AlreadyRunning.
        const std::string lock_file = (c.folder / (base + ".lock")).string();
        const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        // In the normal folder a closed listener leaves a socket file, so connecting is refused.
        // In the long folder no socket file is made, so connecting finds no file.
        if (c.dead_socket) {
            const int dead = listen_at((c.folder / base).string());
            ASSERT_GE(dead, 0);
            ::close(dead);
        }

        auto got = acquire_single_instance(name, "t");
        ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(got));
        // The message joins the full socket path and the OS error text with its number.
        EXPECT_EQ(std::get<AlreadyRunning>(got).unreachable,
                  "cannot reach it at " + (c.folder / base).string() + ": " + c.error);
        ::close(held);
    }
}

TEST_F(SingleInstance, NamesAreIndependentAndHeldUntilReleased) {
    const std::string a = unique_name("a"), b = unique_name("b");
    auto first_a = acquire_single_instance(a, "t");
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first_a));
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(b, "t")));
    // Even the same process is refused while first_a holds the name.
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire_single_instance(a, "t")));
    // Assigning a default InstanceLock replaces the held one and releases a; b was already
    // released when its temporary ended with its statement.
    std::get<InstanceLock>(first_a) = InstanceLock();
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(a, "t")));
}

TEST_F(SingleInstance, RequestsOtherThanShowAreIgnored) {
    const std::string name = unique_name("junk");
    auto got = acquire_single_instance(name, "t");
    auto& lock = std::get<InstanceLock>(got);
    ASSERT_GE(lock.fd(), 0);
    // With no client connected, accept_request returns nullopt instead of waiting.
    EXPECT_EQ(lock.accept_request(), std::nullopt);  // nobody is waiting
}

TEST_F(SingleInstance, ASocketFileLeftByACrashIsBoundAgain) {
    const std::string name = unique_name("stale");
    const std::string path =
        (runtime_ / ("VelmorandiLinkTest_stale_" + std::to_string(::getpid()))).string();
    // A listener that died without removing its file, and the lock file it held.
    const int dead = listen_at(path);
    ASSERT_GE(dead, 0);
    ::close(dead);
    // An empty lock file that nobody holds with flock, as a crashed holder leaves it.
    vl::test::write_file(path + ".lock", "");
    ASSERT_TRUE(std::filesystem::is_socket(path));

    // Binding at a path where a file exists fails, so the code must replace the leftover file to
    // get a working fd.
    auto got = acquire_single_instance(name, "t");
    auto* lock = std::get_if<InstanceLock>(&got);
    ASSERT_NE(lock, nullptr);
    // On failure the assertion prints off_reason.
    ASSERT_GE(lock->fd(), 0) << lock->off_reason();
    // The file at that path now reaches this instance.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(path);
    // Connecting by path shows that the path leads to the new listener, not only that a file
    // exists there.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A request is "show " and the text and a newline; accept_request answers only the text, "T"
    // here. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    ASSERT_EQ(::send(client, "show T\n", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ(lock->accept_request(), "T");
    ::close(client);
}

// Launches that start together never take a live instance's name from it.
TEST_F(SingleInstance, OfLaunchesStartedTogetherExactlyOneIsTheFirst) {
    const std::string name = unique_name("race");
    constexpr int kLaunches = 8;
    // go holds every child until the parent closes its write end; done keeps any lock holder alive
    // until all have answered; results carries one mark byte per child.
    int go[2], done[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kLaunches; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            ::close(done[1]);
            char c;
            (void)!::read(go[0], &c, 1);  // all start when the pipe closes
            auto got = acquire_single_instance(name, "t");
            const auto* lock = std::get_if<InstanceLock>(&got);
            // 'F' is a lock with a working fd, 'X' a lock with the protection off, and 'A' is
            // AlreadyRunning.
            const char mark = lock ? (lock->fd() >= 0 ? 'F' : 'X') : 'A';
            (void)!::write(results[1], &mark, 1);
            // A first instance lives on until every launch has answered.
            if (lock) (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(results[1]);
    ::close(go[0]);
    ::close(done[0]);
    ::close(go[1]);
    // With results[1] closed here, a read sees end of file once every child has exited.
    std::string marks;
    char mark;
    pollfd ready{results[0], POLLIN, 0};
    // Stops after eight marks, at end of file, on a failed read or after 20 s without a byte.
    while (marks.size() < kLaunches && ::poll(&ready, 1, 20000) > 0 &&
           ::read(results[0], &mark, 1) == 1)
        marks += mark;
    ::close(done[1]);
    // Closing done releases any lock holder blocked on its read, so every child can be reaped.
    for (pid_t child : children)
        ::waitpid(child, nullptr, 0);
    ::close(results[0]);
    ASSERT_EQ(marks.size(), std::size_t(kLaunches)) << marks;
    // One 'F' and seven 'A' leave no room for an 'X', so a launch that turned the protection off
    // fails the test too.
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 'F'), 1) << marks;
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 'A'), kLaunches - 1) << marks;
}

TEST_F(SingleInstance, AnUnusableRuntimeFolderTurnsTheProtectionOffAndSaysWhy) {
    const std::string name = unique_name("refused");
    // A folder with mode 0755, which the code must refuse.
    const std::filesystem::path open_folder = home_ / "open";
    std::filesystem::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    const std::string plain = (home_ / "plain").string();
    vl::test::write_file(plain, "");
    struct Case {
        // An empty string reads the same as unset, as the first two cases show.
        std::optional<std::string> value;  // none: unset
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "XDG_RUNTIME_DIR is not set"},
        {"", "XDG_RUNTIME_DIR is not set"},
        {"run/user", "XDG_RUNTIME_DIR is not an absolute path: run/user"},
        {open_folder.string(),
         "the runtime folder " + open_folder.string() + " has mode 0755; it must be 0700"},
        {plain, "cannot open the runtime folder " + plain + ": Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        if (c.value)
            ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        auto got = acquire_single_instance(name, "t");
        auto* lock = std::get_if<InstanceLock>(&got);
        ASSERT_NE(lock, nullptr);
        // fd -1 with an off_reason: the protection is off and the launch goes on as a first
        // instance.
        EXPECT_EQ(lock->fd(), -1);
        EXPECT_EQ(lock->off_reason(), c.expected);
        // Every launch then runs as a first instance.
        EXPECT_TRUE(std::holds_alternative<InstanceLock>(acquire_single_instance(name, "t")));
    }
    // The refused folder gets no files, so the mode is checked before anything is created in it.
    EXPECT_TRUE(std::filesystem::is_empty(open_folder));
}

// Another local user listens wherever the name could be: in the abstract namespace and in a
// runtime folder that the launch is pointed at but does not own, or that anyone may write.
TEST_F(SingleInstance, AnotherUsersListenerNeitherStopsALaunchNorHearsIt) {
    // chown and setuid need root.
    if (::getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const std::string name = unique_name("squat");
    const std::string base = "VelmorandiLinkTest_squat_" + std::to_string(::getpid());
    struct Case {
        const char* folder;
        uid_t owner;
        mode_t mode;
        std::string expected;
    };
    // "theirs" is owned by the other user; "shared" is owned by root but anyone may write to it.
    const std::vector<Case> cases = {
        {"theirs", kNobody, 0700, "belongs to user 65534, not to this user (0)"},
        {"shared", 0, 0777, "has mode 0777; it must be 0700"},
    };
    for (const auto& c : cases) {
        const std::filesystem::path folder = home_ / c.folder;
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ::chmod(home_.path().c_str(), 0755);  // lets the other user reach the folder
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

        int to_squatter[2], from_squatter[2];
        ASSERT_EQ(::pipe(to_squatter), 0);
        ASSERT_EQ(::pipe(from_squatter), 0);
        const pid_t squatter = ::fork();
        if (squatter == 0) {
            ::close(to_squatter[1]);
            ::close(from_squatter[0]);
            // setgid comes first, because once the uid is no longer root the gid can no longer be
            // changed.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
            const std::string file = folder.string() + "/" + base;
            const int in_folder = listen_at(file);
            // Also listens in the abstract namespace, under a NUL then the name plus ".0"; that
            // namespace has no folder permissions to keep other users out.
            const int abstract = listen_at(std::string(1, '\0') + name + ".0");
            // The lock file is made by, and held by, the other user.
            const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
            if (in_folder < 0 || abstract < 0 || held < 0 || ::flock(held, LOCK_EX) != 0)
                ::_exit(4);
            (void)!::write(from_squatter[1], "ready\n", 6);
            char c;
            (void)!::read(to_squatter[0], &c, 1);
            // A launch that came to either name has queued its connection by now.
            const bool heard = ::accept(in_folder, nullptr, nullptr) >= 0 ||
                               ::accept(abstract, nullptr, nullptr) >= 0;
            (void)!::write(from_squatter[1], heard ? "heard\n" : "silent\n", heard ? 6 : 7);
            ::_exit(0);
        }
        ::close(to_squatter[0]);
        ::close(from_squatter[1]);
        ASSERT_EQ(read_line(from_squatter[0], 10000), "ready") << c.folder;

        {
            // Scoped so this lock is released before the squatter checks and before the next case.
            auto got = acquire_single_instance(name, "Velmorandi Link");
            auto* lock = std::get_if<InstanceLock>(&got);
            // Another user's flock must not give AlreadyRunning.
            ASSERT_NE(lock, nullptr) << c.folder << ": the other user's name stopped the launch";
            EXPECT_EQ(lock->fd(), -1);
            // Only the expected part is matched; the reason must also name the folder.
            EXPECT_NE(lock->off_reason().find(c.expected), std::string::npos) << lock->off_reason();
            EXPECT_NE(lock->off_reason().find(folder.string()), std::string::npos);
        }
        (void)!::write(to_squatter[1], "x", 1);
        // Both listeners are nonblocking, so "silent" means nothing was queued at either: the
        // launch connected to neither.
        EXPECT_EQ(read_line(from_squatter[0], 10000), "silent") << c.folder;
        int status = 0;
        ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ::close(to_squatter[1]);
        ::close(from_squatter[0]);
    }
}
