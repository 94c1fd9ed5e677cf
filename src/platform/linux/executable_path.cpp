/*
 * Gets the running program's path from the /proc/self/exe link.
 */
#include "platform/executable_path.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace vl::platform {

std::expected<std::filesystem::path, std::string> executable_path() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    // readlink adds no null and does not report truncation, so a result filling all 4096 bytes may
    // be cut short and is refused as too long.
    if (static_cast<std::size_t>(n) == buffer.size())
        return std::unexpected(os_error_text(ENAMETOOLONG));
    buffer.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(std::move(buffer));
}

}  // namespace vl::platform
