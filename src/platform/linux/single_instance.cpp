// The named mutex is a file in the user's runtime folder, locked with flock for the life of the
// process: taking the lock creates the name, a held lock means it exists, and the kernel drops
// it with the process. Beside it a Unix socket carries the later launches' requests. Only a
// folder that the user owns and nobody else may enter is used, so no other user can take the
// name first or hear the requests. A folder path too long for a socket address is reached
// through the process's own descriptor of the folder; the lock needs no address at all.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace vl::platform {
namespace {

constexpr std::size_t kMaxRequest = 1024;

// The runtime folder, opened, once it is known to be the user's own and closed to others.
std::expected<std::pair<std::string, int>, std::string> open_runtime_dir() {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (!env || !*env) return std::unexpected("XDG_RUNTIME_DIR is not set");
    const std::string path(env);
    if (!path.starts_with('/'))
        return std::unexpected(fmt::format("XDG_RUNTIME_DIR is not an absolute path: {}", path));
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return std::unexpected(
            fmt::format("cannot open the runtime folder {}: {}", path, os_error_text(errno)));
    struct stat info {};
    std::string refusal;
    if (::fstat(dir, &info) != 0)
        refusal = fmt::format("cannot read the runtime folder {}: {}", path, os_error_text(errno));
    else if (info.st_uid != ::getuid())
        refusal = fmt::format("the runtime folder {} belongs to user {}, not to this user ({})",
                              path, info.st_uid, ::getuid());
    else if ((info.st_mode & 0777) != 0700)
        refusal = fmt::format("the runtime folder {} has mode {:04o}; it must be 0700", path,
                              info.st_mode & 07777);
    if (!refusal.empty()) {
        ::close(dir);
        return std::unexpected(refusal);
    }
    return std::pair{path, dir};
}

// The file name of the mutex: its name without a namespace prefix such as "Local\".
std::string file_name(std::string_view name) {
    const auto slash = name.find_last_of('\\');
    std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
    for (char& c : base)
        if (c == '/') c = '_';
    return base.empty() ? std::string("instance") : base;
}

bool make_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The socket `base` in the folder open as `dir`: by its path, or through /proc/self/fd when the
// path does not fit into a socket address.
bool socket_address(const std::string& dir_path, int dir, const std::string& base,
                    sockaddr_un& address) {
    return make_address(dir_path + "/" + base, address) ||
           make_address(fmt::format("/proc/self/fd/{}/{}", dir, base), address);
}

// Asks the instance listening at `address` to show its window; the reason when it cannot.
std::string ask_to_show(const sockaddr_un& address, std::string_view title) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error_text(errno);
    std::string request = "show ";
    request += title;
    request += '\n';
    std::string failure;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
        failure = os_error_text(errno);
    ::close(fd);
    return failure;
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        if (hold_ >= 0) ::close(hold_);
        fd_ = other.fd_;
        hold_ = other.hold_;
        off_reason_ = std::move(other.off_reason_);
        other.fd_ = -1;
        other.hold_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
    if (hold_ >= 0) ::close(hold_);
}

std::optional<std::string> InstanceLock::accept_request() const {
    if (fd_ < 0) return std::nullopt;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return std::nullopt;
    // The folder already keeps other users out; the peer's own word is checked all the same.
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
        peer.uid != ::getuid()) {
        ::close(client);
        return std::nullopt;
    }
    std::string request;
    char buffer[256];
    // A launch writes its whole request at once and leaves; a silent peer gets 1 s.
    while (request.size() < kMaxRequest && request.find('\n') == std::string::npos) {
        pollfd ready{client, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) break;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(client);
    const auto end = request.find('\n');
    if (end == std::string::npos || !request.starts_with("show ")) return std::nullopt;
    return request.substr(5, end - 5);
}

std::variant<InstanceLock, AlreadyRunning> acquire_single_instance(std::string_view name,
                                                                   std::string_view window_title) {
    auto runtime = open_runtime_dir();
    if (!runtime) return InstanceLock::off(runtime.error());
    const auto [dir_path, dir] = *runtime;
    const std::string base = file_name(name);
    const std::string lock_name = base + ".lock";
    sockaddr_un address{};
    const bool addressed = socket_address(dir_path, dir, base, address);

    const int hold =
        ::openat(dir, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (hold < 0) {
        const int error = errno;
        ::close(dir);
        return InstanceLock::off(
            fmt::format("cannot open {}/{}: {}", dir_path, lock_name, os_error_text(error)));
    }
    if (::flock(hold, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(hold);
        if (error != EWOULDBLOCK) {
            ::close(dir);
            return InstanceLock::off(
                fmt::format("cannot lock {}/{}: {}", dir_path, lock_name, os_error_text(error)));
        }
        const std::string failure = addressed ? ask_to_show(address, window_title)
                                              : std::string("the socket's name is too long");
        ::close(dir);
        if (failure.empty()) return AlreadyRunning{};
        return AlreadyRunning{fmt::format("cannot reach it at {}/{}: {}", dir_path, base, failure)};
    }

    // The lock is ours, so a socket file still there was left by an instance that ended.
    (void)::unlinkat(dir, base.c_str(), 0);
    // The lock alone still stops later launches; they just cannot ask for the window.
    if (!addressed) {
        ::close(dir);
        return InstanceLock(-1, hold, "the socket's name is too long: " + base);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool listening =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 8) == 0;
    const int error = errno;
    ::close(dir);
    if (!listening) {
        if (fd >= 0) ::close(fd);
        return InstanceLock(
            -1, hold,
            fmt::format("cannot listen at {}/{}: {}", dir_path, base, os_error_text(error)));
    }
    return InstanceLock(fd, hold);
}

}  // namespace vl::platform
