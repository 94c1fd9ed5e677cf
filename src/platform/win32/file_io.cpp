/*
 * Win32 versions of the platform layer's file calls. Handles travel as std::intptr_t and are
 * opened through one shared helper. Reads and writes go in capped chunks, and handles are closed
 * explicitly. Every failure becomes the system's message text.
 */
#include "platform/file_io.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/file_calls.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace vl::platform {

namespace detail {
namespace {

std::string last_error() {
    return os_error_text(static_cast<int>(::GetLastError()));
}

HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// Shared for reading, writing and deleting: a partial download can be renamed into place or
// deleted while it is still open.
std::expected<std::intptr_t, std::string> open_file(const std::filesystem::path& path, DWORD access,
                                                    DWORD disposition) {
    HANDLE file =
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return reinterpret_cast<std::intptr_t>(file);
}

}  // namespace

std::expected<std::intptr_t, std::string> open_for_reading(const std::filesystem::path& path) {
    // Without backup semantics a folder does not open, which is what the callers want.
    return open_file(path, GENERIC_READ, OPEN_EXISTING);
}

std::expected<std::intptr_t, std::string> open_for_writing(const std::filesystem::path& path) {
    // CREATE_ALWAYS empties an existing file to zero length or creates a new one.
    return open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
}

std::expected<std::size_t, std::string> read_some(std::intptr_t file, char* into,
                                                  std::size_t room) {
    // ReadFile takes a DWORD count, so each request is capped at 1 GiB (1u << 30). A caller with 5
    // GiB of room gets at most 1 GiB per call and must loop.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(as_handle(file), into, chunk, &n, nullptr))
        return std::unexpected(last_error());
    // Success with n of zero means end of file.
    return n;
}

std::expected<std::size_t, std::string> write_some(std::intptr_t file, std::string_view bytes) {
    // The same 1 GiB cap applies here. A count below the request is normal, and the caller must
    // hand over the rest.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(file), bytes.data(), chunk, &written, nullptr))
        return std::unexpected(last_error());
    return written;
}

std::optional<std::string> close_file(std::intptr_t file) {
    if (!::CloseHandle(as_handle(file))) return last_error();
    return std::nullopt;
}

}  // namespace detail

// Converts a path to UTF-8 text, with unpaired surrogates replaced by U+FFFD.
std::string file_name_text(const std::filesystem::path& name) {
    return win32::to_utf8(name.native());
}

}  // namespace vl::platform
