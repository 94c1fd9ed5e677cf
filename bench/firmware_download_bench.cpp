// Release download of a firmware image from a loopback HTTPS server: throughput against the
// curl tool on the same server, and the peak memory of a process that downloads 1 MiB or 20 MiB.
//
//   firmware_download_bench                  Google Benchmark runs
//   firmware_download_bench --serve          serves /1m.bin and /20m.bin, prints the base URL,
//                                            runs until standard input closes
//   firmware_download_bench --fetch URL SHA256 SIZE DIR
//                                            one download into DIR, as the program does it
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "firmware/release_download.hpp"
#include "firmware/sha256.hpp"
#include "net/trusted_roots.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

namespace fs = std::filesystem;
using vl::firmware::FirmwareManifest;

namespace {

std::string image_of(std::size_t size) {
    std::string image(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : image) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return image;
}

struct Release {
    vl::test::TlsServer server;
    std::string small = image_of(1 << 20);
    std::string large = image_of(20 << 20);
    Release() {
        server.route("/1m.bin", {200, "OK", small});
        server.route("/20m.bin", {200, "OK", large});
    }
    FirmwareManifest manifest(bool big) const {
        const std::string& image = big ? large : small;
        return {"1.0",        "",
                "",           vl::firmware::sha256_hex(image),
                image.size(), server.url(big ? "/20m.bin" : "/1m.bin")};
    }
};

Release& release() {
    static Release r;
    return r;
}

bool fetch(const FirmwareManifest& manifest, const fs::path& dir) {
    fs::remove_all(dir);
    vl::firmware::ReleaseServer server{"", "https://", std::chrono::seconds(5),
                                       std::chrono::seconds(120)};
    auto outcome = vl::firmware::fetch_firmware_image(dir, manifest, server);
    if (!outcome) std::cerr << outcome.error() << "\n";
    return outcome.has_value();
}

// Runs `argv` to its end; false when it failed.
bool run_child(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DownloadInProcess(benchmark::State& state) {
    bool big = state.range(0) == 20;
    auto manifest = release().manifest(big);
    vl::test::TempDir dir;
    for (auto _ : state)
        if (!fetch(manifest, dir / "cache")) state.SkipWithError("download failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.size));
}
BENCHMARK(BM_DownloadInProcess)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole processes, the same server: this program's download against the curl tool's.
void BM_DownloadProcess(benchmark::State& state) {
    bool ours = state.range(0) == 0;
    auto manifest = release().manifest(true);
    vl::test::TempDir dir;
    std::string self = fs::read_symlink("/proc/self/exe");
    // curl gets the very roots this program trusts (bench/download/compare also runs it with the
    // test CA alone).
    std::string roots = (dir / "roots.pem").string();
    vl::test::write_file(roots, vl::net::trusted_roots_pem());
    for (auto _ : state) {
        bool ran = ours ? run_child({self, "--fetch", manifest.url, manifest.sha256,
                                     std::to_string(manifest.size), (dir / "cache").string()})
                        : run_child({"curl", "-s", "-f", "--cacert", roots, "-o",
                                     (dir / "curl.bin").string(), manifest.url});
        if (!ran) state.SkipWithError("child failed");
    }
    state.SetLabel(ours ? "ours" : "curl");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.size));
}
BENCHMARK(BM_DownloadProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The child reports its own high-water mark: a forked child's rusage would count the copy of
// this process it started as.
long child_peak_kib(const FirmwareManifest& m, const fs::path& dir) {
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string command = self + " --fetch '" + m.url + "' " + m.sha256 + " " +
                          std::to_string(m.size) + " '" + dir.string() + "'";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    long kib = -1;
    if (std::fscanf(out, "%ld", &kib) != 1) kib = -1;
    return pclose(out) == 0 ? kib : -1;
}

void BM_DownloadPeakRss(benchmark::State& state) {
    vl::test::TempDir dir;
    long small = 0;
    long large = 0;
    for (auto _ : state) {
        small = child_peak_kib(release().manifest(false), dir / "cache");
        large = child_peak_kib(release().manifest(true), dir / "cache");
        if (small < 0 || large < 0) state.SkipWithError("child failed");
    }
    state.counters["peak_1MiB_KiB"] = static_cast<double>(small);
    state.counters["peak_20MiB_KiB"] = static_cast<double>(large);
    state.counters["difference_KiB"] = static_cast<double>(large - small);
}
BENCHMARK(BM_DownloadPeakRss)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 6 && args[1] == "--fetch") {
        FirmwareManifest m{"1.0", "", "", args[3], std::stoull(args[4]), args[2]};
        if (!fetch(m, args[5])) return 1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) std::cout << std::stol(line.substr(6)) << "\n";
        return 0;
    }
    if (args.size() == 2 && args[1] == "--serve") {
        auto& r = release();
        std::cout << r.server.base_url() << " " << vl::firmware::sha256_hex(r.small) << " "
                  << vl::firmware::sha256_hex(r.large) << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
