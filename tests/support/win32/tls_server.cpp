// The Windows side of the test HTTPS server: the servers run in a Linux helper process that
// ctest starts beside the tests (a Linux program started from Wine takes its starter down when
// it ends), each steered over a loopback control connection of its own.
#include "tls_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vl::test {

namespace {

SOCKET as_socket(std::uintptr_t value) {
    return static_cast<SOCKET>(value);
}

// Sends at most 1 MiB per call, as send takes an int length, and loops because send may take fewer
// bytes than offered; zero or a negative return means the helper's end has closed.
void send_all(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        int n = ::send(s, bytes.data(),
                       static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (n <= 0) throw std::runtime_error("test TLS server: the helper has gone");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Frames bytes as their decimal length, a newline, then the bytes, so a field may hold newlines or
// be empty: field("hits") is "4\nhits".
std::string field(std::string_view bytes) {
    return std::to_string(bytes.size()) + "\n" + std::string(bytes);
}

// Reads the length one byte at a time up to the newline, then exactly that many bytes, looping
// since recv may return less; a connection that closes before either part ends throws.
std::string read_field(SOCKET s) {
    std::string length;
    char c = 0;
    while (::recv(s, &c, 1, 0) == 1 && c != '\n')
        length += c;
    if (c != '\n') throw std::runtime_error("test TLS server: the helper has gone");
    std::string bytes(std::stoull(length), '\0');
    for (std::size_t done = 0; done < bytes.size();) {
        int n = ::recv(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0) throw std::runtime_error("test TLS server: the helper has gone");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The helper's control port, from the file it writes once it listens.
std::uint16_t helper_control_port() {
    const std::string file = "Z:" + std::string(VL_TLS_HELPER_PORT_FILE);
    // Tries 300 times, 100 ms apart, so about 30 s for the helper to write the file; zero and
    // values above 65535 are read as not yet written.
    for (int tries = 0; tries < 300; ++tries) {
        std::ifstream in(file);
        unsigned port = 0;
        if (in >> port && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
        ::Sleep(100);
    }
    throw std::runtime_error("test TLS server: no helper has written " + file +
                             " (ctest starts it; by hand: " VL_TLS_HELPER " " +
                             VL_TLS_HELPER_PORT_FILE + " &)");
}

}  // namespace

// Each server gets a control connection of its own: the first field names the certificate kind,
// and the single field read back is the decimal HTTPS port.
TlsServer::TlsServer(Certificate certificate) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const std::uint16_t control_port = helper_control_port();
    SOCKET control = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(control_port);
    if (::connect(control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("test TLS server: cannot reach the helper");
    control_ = static_cast<std::uintptr_t>(control);
    const char* kind = certificate == Certificate::Trusted     ? "trusted"
                       : certificate == Certificate::Untrusted ? "untrusted"
                                                               : "wrong-name";
    send_all(control, field(kind));
    port_ = static_cast<std::uint16_t>(std::stoi(read_field(control)));
}

TlsServer::~TlsServer() {
    ::closesocket(as_socket(control_));
}

// The mutex keeps one command and its answer together when several threads call at once; every
// command is answered by exactly one field.
std::string TlsServer::call(const std::string& command) const {
    std::lock_guard lock(mutex_);
    send_all(as_socket(control_), command);
    return read_field(as_socket(control_));
}

// Sends each TlsResponse member as a field in this fixed order after the command name; "-" stands
// for no stall, trickle goes as milliseconds and the booleans as "1" or "0". The answer field is
// read and dropped.
void TlsServer::route(const std::string& path, TlsResponse response) {
    std::string stall = response.stall_after == std::string::npos
                            ? std::string("-")
                            : std::to_string(response.stall_after);
    call(field("route") + field(path) + field(std::to_string(response.status)) +
         field(response.reason) + field(response.body) + field(stall) +
         field(std::to_string(response.trickle.count())) + field(response.headers) +
         field(response.silent ? "1" : "0") + field(response.hang_up ? "1" : "0"));
}

std::string TlsServer::base_url() const {
    return "https://localhost:" + std::to_string(port_) + "/";
}

// The helper answers the count as decimal text, which stoi turns back into a number.
int TlsServer::hits(const std::string& path) const {
    return std::stoi(call(field("hits") + field(path)));
}

}  // namespace vl::test
