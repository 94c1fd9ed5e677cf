/*
 * Reads whole files and writes files in pieces on top of the per-system calls in file_calls.hpp;
 * FileWriter owns one handle and marks having none with kClosed, so moves, close and destruction
 * release a handle at most once.
 */
#include "platform/file_io.hpp"

#include <utility>

#include "platform/file_calls.hpp"
#include "platform/write_whole.hpp"

namespace vl::platform {

// Reads in 64 KiB pieces until read_some returns 0; size_hint only reserves capacity. A read error
// closes the file and returns that error, and an error from the close after reading is ignored.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::size_t size_hint) {
    auto file = detail::open_for_reading(path);
    if (!file) return std::unexpected(std::move(file.error()));
    std::string bytes;
    bytes.reserve(size_hint);
    char buffer[65536];
    for (;;) {
        auto n = detail::read_some(*file, buffer, sizeof buffer);
        if (!n) {
            (void)detail::close_file(*file);
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) break;
        bytes.append(buffer, *n);
    }
    (void)detail::close_file(*file);
    return bytes;
}

std::expected<FileWriter, std::string> FileWriter::create(const std::filesystem::path& path) {
    auto file = detail::open_for_writing(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return FileWriter(*file);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

// Closes this writer's own file first; a self-move changes nothing.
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

// Each piece write_whole passes in goes to one write_some call on this handle.
std::optional<std::string> FileWriter::write_all(std::string_view bytes) {
    return detail::write_whole(
        bytes, [this](std::string_view rest) { return detail::write_some(handle_, rest); });
}

std::optional<std::string> FileWriter::close() {
    if (handle_ == kClosed) return std::nullopt;
    // The handle is cleared before closing, so a failed close still leaves the writer closed and a
    // second close returns nothing.
    return detail::close_file(std::exchange(handle_, kClosed));
}

}  // namespace vl::platform
