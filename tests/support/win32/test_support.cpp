// The Windows forms of the shared test helpers.
#include "test_support.hpp"

#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/app_data.hpp"

namespace vl::test {

namespace {

// Joins the stem with the process id, the milliseconds since system start and a per-process
// counter, so two calls in one process differ by the counter even within the same tick, and two
// processes differ by their id.
std::string unique_name(std::string_view stem) {
    static std::atomic<int> counter{0};
    return std::string(stem) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64()) + "-" + std::to_string(++counter);
}

}  // namespace

// Each TempDir gets a fresh folder of its own under the system temp directory; create_directories
// throws when the folder cannot be made.
TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / unique_name("vl-test")) {
    std::filesystem::create_directories(path_);
}

// The error_code overload of remove_all keeps a failed removal from throwing out of the
// destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Uses the roaming application data folder, or the temp_ folder when none is known, with a unique
// app identifier beneath it for each DataHome.
DataHome::DataHome()
    : data_(platform::roaming_app_data_dir().value_or(temp_.path())),
      app_identifier_(unique_name("vl-test-app")) {}

// Removes only this instance's identifier folder, never the shared data folder above it.
DataHome::~DataHome() {
    std::error_code ec;
    std::filesystem::remove_all(data_ / app_identifier_, ec);
}

// Answers false and leaves the folder in place; bring_back below does nothing either.
bool DataHome::take_away() {
    return false;
}

void DataHome::bring_back() const {}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding to port zero lets the system choose a free loopback port, which getsockname reads back
// into port; the listen backlog is 64, and any failing step throws with owner in the message.
int listen_loopback(std::uint16_t& port, std::string_view owner) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s == INVALID_SOCKET ||
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string(owner) + ": cannot listen");
    port = ntohs(address.sin_port);
    return static_cast<int>(s);
}

}  // namespace vl::test
