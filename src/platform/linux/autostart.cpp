// The XDG autostart entry stands in for the Run key value "VelmorandiLink".
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "platform/executable_path.hpp"
#include "platform/os_error.hpp"

namespace vl::platform {
namespace {

constexpr const char* kEntryName = "VelmorandiLink.desktop";

std::optional<std::filesystem::path> autostart_dir() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "autostart";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "autostart";
    return std::nullopt;
}

// Desktop entries treat backslash, quote, dollar and backtick specially inside quotes.
std::string quote_exec(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool autostart_enabled() {
    auto dir = autostart_dir();
    if (!dir) return false;
    struct stat st {};
    return ::stat((*dir / kEntryName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> set_autostart_enabled(bool enabled) {
    auto dir = autostart_dir();
    if (!dir) return std::unexpected("Failed to open Run key: " + os_error_text(ENOENT));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec || ::access(dir->c_str(), W_OK) != 0) {
        int code = ec ? ec.value() : errno;
        return std::unexpected("Failed to open Run key: " + os_error_text(code));
    }
    auto entry = *dir / kEntryName;
    if (!enabled) {
        ::unlink(entry.c_str());  // a missing entry or a refusal still counts as done
        return {};
    }
    auto path = executable_path();
    if (!path) return std::unexpected("Failed to get exe path: " + path.error());
    std::string content =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Velmorandi Link\n"
        // WebKit's allocator makes its choice before main runs, so the entry hands the
        // program the system allocator, as the installed launcher does.
        "Exec=env Malloc=1 " +
        quote_exec(common::utf8_lossy(path->native())) +
        "\n"
        "X-GNOME-Autostart-enabled=true\n";
    // Write beside the entry and rename, so a failed write never leaves half an entry.
    auto temporary = *dir / (std::string(kEntryName) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("Failed to set Run key: " + os_error_text(errno));
    bool written = write_all(fd, content);
    int write_error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        write_error = errno;
    }
    if (!written || ::rename(temporary.c_str(), entry.c_str()) != 0) {
        int code = written ? errno : write_error;
        ::unlink(temporary.c_str());
        return std::unexpected("Failed to set Run key: " + os_error_text(code));
    }
    return {};
}

}  // namespace vl::platform
