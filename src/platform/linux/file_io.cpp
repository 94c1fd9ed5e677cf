#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/text.hpp"
#include "platform/os_error.hpp"

namespace vl::platform {

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::size_t size_hint) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string bytes;
    bytes.reserve(size_hint);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string error = os_error_text(errno);
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::expected<FileWriter, std::string> FileWriter::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return FileWriter(fd);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

FileWriter::~FileWriter() {
    (void)close();
}

std::optional<std::string> FileWriter::write_all(std::string_view bytes) {
    const int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error_text(errno);
        if (n == 0) return std::string("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<std::string> FileWriter::close() {
    if (handle_ == kClosed) return std::nullopt;
    if (::close(static_cast<int>(std::exchange(handle_, kClosed))) != 0)
        return os_error_text(errno);
    return std::nullopt;
}

std::string file_name_text(const std::filesystem::path& name) {
    return common::utf8_lossy(name.native());
}

}  // namespace vl::platform
