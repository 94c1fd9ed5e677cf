/*
 * Gives each test its own temporary folder and points the XDG variables at folders inside it;
 * TempDir owns a folder and DataHome builds on one.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vl::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder for its owner
    // alone.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing in a destructor.
    std::filesystem::remove_all(path_, ec);
}

void use_private_runtime_dir(const std::filesystem::path& parent) {
    const auto dir = parent / "runtime";
    // An existing folder is no error, and owner_all makes it mode 0700.
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

DataHome::DataHome() : data_(temp_.path()), app_identifier_("com.velmorandi.link") {
    bring_back();
}

void DataHome::bring_back() const {
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
}

DataHome::~DataHome() = default;

// HOME is removed too, because the XDG rules fall back to $HOME/.local/share; this version always
// answers true.
bool DataHome::take_away() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    return true;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

int listen_loopback(std::uint16_t& port, std::string_view owner) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the system choose, and getsockname then reads the chosen
    // port back into address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string(owner) + ": cannot listen");
    port = ntohs(address.sin_port);
    return fd;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string.
    s << in.rdbuf();
    return s.str();
}

void write_script(const std::filesystem::path& path, std::string_view body) {
    // The shebang line goes first, and mode 0755 makes the file runnable.
    write_file(path, std::string("#!/bin/sh\n") + std::string(body));
    ::chmod(path.c_str(), 0755);
}

}  // namespace vl::test
