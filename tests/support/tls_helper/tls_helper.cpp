// The test HTTPS servers as a Linux program of their own, for the Windows tests under Wine
// (which has no OpenSSL to serve with); ctest starts it before those tests and stops it after
// them. `tls-test-server <file>` listens for control connections on 127.0.0.1 and writes "<port>
// <pid>" to the file. Each control connection names a certificate, is told the HTTPS port of a
// server of its own, then sets routes and reads request counts; the server ends with its
// connection. The program ends when the file is removed.
//
// Every message is a list of fields, each written as its length in decimal, a line feed and
// its bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "tls_server.hpp"

namespace {

using vl::test::TlsServer;

std::optional<std::string> read_field(FILE* in) {
    unsigned long long length = 0;
    if (std::fscanf(in, "%llu", &length) != 1 || std::fgetc(in) != '\n') return std::nullopt;
    std::string bytes(length, '\0');
    if (length && std::fread(bytes.data(), 1, length, in) != length) return std::nullopt;
    return bytes;
}

void write_field(FILE* out, const std::string& bytes) {
    std::fprintf(out, "%zu\n", bytes.size());
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
}

void serve_control(int fd) {
    FILE* in = ::fdopen(fd, "r");
    FILE* out = ::fdopen(::dup(fd), "w");
    std::string kind = read_field(in).value_or("");
    auto certificate = kind == "untrusted"    ? TlsServer::Certificate::Untrusted
                       : kind == "wrong-name" ? TlsServer::Certificate::WrongName
                                              : TlsServer::Certificate::Trusted;
    TlsServer server(certificate);
    std::string base = server.base_url();  // https://127.0.0.1:<port>/
    write_field(out, base.substr(base.rfind(':') + 1, base.size() - base.rfind(':') - 2));
    while (auto command = read_field(in)) {
        if (*command == "route") {
            std::string fields[9];
            for (auto& field : fields)
                field = read_field(in).value_or("");
            vl::test::TlsResponse response;
            response.status = std::stoi(fields[1]);
            response.reason = fields[2];
            response.body = fields[3];
            if (fields[4] != "-") response.stall_after = std::stoull(fields[4]);
            response.trickle = std::chrono::milliseconds(std::stoll(fields[5]));
            response.headers = fields[6];
            response.silent = fields[7] == "1";
            response.hang_up = fields[8] == "1";
            server.route(fields[0], std::move(response));
            write_field(out, "ok");
        } else if (*command == "hits") {
            write_field(out, std::to_string(server.hits(read_field(in).value_or(""))));
        } else {
            break;
        }
    }
    std::fclose(in);
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string file = argv[1];
    std::uint16_t control_port = 0;
    int listener = vl::test::listen_loopback(control_port, "test TLS helper");
    {
        std::string partial = file + ".partial";
        FILE* out = std::fopen(partial.c_str(), "w");
        if (!out) return 1;
        std::fprintf(out, "%u %d\n", control_port, static_cast<int>(::getpid()));
        std::fclose(out);
        if (std::rename(partial.c_str(), file.c_str()) != 0) return 1;
    }
    std::thread([listener] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(serve_control, fd).detach();
        }
    }).detach();
    // The file's removal (or replacement) reaches its watch; a start that renames a new file
    // over it leaves the path in place, and the watch follows the new file.
    int watcher = ::inotify_init1(IN_CLOEXEC);
    if (watcher < 0) return 1;
    while (::inotify_add_watch(watcher, file.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB) >=
           0) {
        char events[4096];
        if (::read(watcher, events, sizeof events) < 0) return 1;
    }
    std::_Exit(0);
}
