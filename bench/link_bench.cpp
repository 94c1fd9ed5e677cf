// Costs on the connection task's paths: the name answer reader, the signal parsers, and
// firing the wake-up signal from the network watcher's thread when nobody waits.
#include <benchmark/benchmark.h>

#include <string>

#include "link/kelvo_web.hpp"
#include "link/wifi.hpp"
#include "runtime/wakeup.hpp"

namespace {

// Builds a JSON array of range(0) device objects, each with its own busid. With 2 it gives
// [{"busid":"1-1.0",...},{"busid":"1-1.1",...}].
void BM_ParseDeviceNames(benchmark::State& state) {
    std::string body = "[";
    for (int i = 0; i < state.range(0); ++i) {
        if (i) body += ',';
        body += R"({"busid":"1-1.)" + std::to_string(i) +
                R"(","name":"SanDisk Cruzer Blade","vid":"0781"})";
    }
    body += "]";
    for (auto _ : state)
        benchmark::DoNotOptimize(vl::link::parse_device_names(body));
    // Bytes are counted per parse, so the runs with 4 and 32 devices can be compared per byte of
    // body.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseDeviceNames)->Arg(4)->Arg(32);

void BM_ParseNetshSignal(benchmark::State& state) {
    // A netsh-style listing with CRLF line endings, where the signal is a percentage on its own
    // "Signal" line after the other fields.
    std::string output =
        "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
        "    State                  : connected\r\n    SSID                   : Kelvo\r\n"
        "    Radio type             : 802.11n\r\n    Signal                 : 87%\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(vl::link::parse_netsh_signal_quality(output));
}
BENCHMARK(BM_ParseNetshSignal);

void BM_ParseNmcliSignal(benchmark::State& state) {
    // Terse nmcli-style lines of "active:signal". The one line that starts with an asterisk sits
    // in the middle, among unmarked lines with other values.
    std::string output = ":54\n:40\n*:87\n:12\n:9\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(vl::link::parse_nmcli_signal_quality(output));
}
BENCHMARK(BM_ParseNmcliSignal);

// No wait is ever started on this wakeup, so each fire measures the signal alone.
void BM_WakeupFireWhileNobodyWaits(benchmark::State& state) {
    vl::runtime::ConnectionWakeup wakeup;
    for (auto _ : state)
        wakeup.fire();
}
BENCHMARK(BM_WakeupFireWhileNobodyWaits);

}  // namespace

BENCHMARK_MAIN();
