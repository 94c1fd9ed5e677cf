#include "platform/file_io.hpp"

#include <windows.h>

#include <utility>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vl::platform {
namespace {

std::string last_error() {
    return os_error_text(static_cast<int>(::GetLastError()));
}

HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                        std::size_t size_hint) {
    // Without backup semantics a folder does not open, which is what the callers want.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::string bytes;
    bytes.reserve(size_hint);
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            std::string error = last_error();
            ::CloseHandle(file);
            return std::unexpected(error);
        }
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    ::CloseHandle(file);
    return bytes;
}

std::expected<FileWriter, std::string> FileWriter::create(const std::filesystem::path& path) {
    // Shared for reading, writing and deleting: a partial download can be renamed into place
    // or deleted while it is still open.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return FileWriter(reinterpret_cast<std::intptr_t>(file));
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
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr))
            return last_error();
        if (written == 0) return std::string("failed to write whole buffer");
        bytes.remove_prefix(written);
    }
    return std::nullopt;
}

std::optional<std::string> FileWriter::close() {
    if (handle_ == kClosed) return std::nullopt;
    if (!::CloseHandle(as_handle(std::exchange(handle_, kClosed)))) return last_error();
    return std::nullopt;
}

std::string file_name_text(const std::filesystem::path& name) {
    return win32::to_utf8(name.native());
}

}  // namespace vl::platform
