/*
 * Implements the file calls over POSIX descriptors, held as intptr_t so the interface is the same
 * on every system, plus the file-name text for Linux paths.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
#include "platform/file_calls.hpp"
#include "platform/os_error.hpp"

namespace vl::platform {

namespace detail {
namespace {

// open returns -1 and sets errno on failure; any other value is the descriptor.
std::expected<std::intptr_t, std::string> opened(int fd) {
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return fd;
}

}  // namespace

std::expected<std::intptr_t, std::string> open_for_reading(const std::filesystem::path& path) {
    return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::expected<std::intptr_t, std::string> open_for_writing(const std::filesystem::path& path) {
    // New files get mode 0644 before the umask applies; O_CLOEXEC keeps the descriptor from child
    // processes.
    return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Retries only on EINTR; a short count is returned as it is, and 0 means end of file.
std::expected<std::size_t, std::string> read_some(std::intptr_t file, char* into,
                                                  std::size_t room) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(file), into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        return static_cast<std::size_t>(n);
    }
}

std::expected<std::size_t, std::string> write_some(std::intptr_t file, std::string_view bytes) {
    for (;;) {
        // May write fewer bytes than given; the count returned lets the caller go on with the
        // rest.
        ssize_t n = ::write(static_cast<int>(file), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        return static_cast<std::size_t>(n);
    }
}

std::optional<std::string> close_file(std::intptr_t file) {
    if (::close(static_cast<int>(file)) != 0) return os_error_text(errno);
    return std::nullopt;
}

}  // namespace detail

std::string file_name_text(const std::filesystem::path& name) {
    // Linux paths are raw bytes, so invalid UTF-8 is replaced instead of rejected.
    return common::utf8_lossy(name.native());
}

}  // namespace vl::platform
