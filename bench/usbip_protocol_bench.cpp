/*
 * Measures how fast the library parses the largest device-list reply the client accepts, and sets
 * that against a plain memcpy of the same bytes. The reply is built once per run with the
 * library's own encoder, so parsing always sees well-formed input. Both benchmarks report bytes
 * per second over the reply's size.
 */
#include <benchmark/benchmark.h>

#include <cstring>

#include "link/usbip_protocol.hpp"

namespace {

// The largest reply the client accepts: 32 devices with 32 interfaces each.
std::vector<std::uint8_t> largest_reply() {
    std::vector<vl::link::ExportedDevice> list;
    for (int i = 0; i < 32; ++i) {
        vl::link::ExportedDevice e;
        e.device.path = "/sys/devices/platform/soc/1c1b000.usb/usb1/1-1." + std::to_string(i);
        e.device.busid = "1-1." + std::to_string(i);
        e.device.vendor_id = 0x0403;
        e.device.product_id = static_cast<std::uint16_t>(0x6000 + i);
        // The declared interface count matches the 32 interface entries below, so the encoded
        // reply stays consistent.
        e.device.num_interfaces = 32;
        // Each interface gets three 0xff fields.
        e.interfaces.resize(32, {0xff, 0xff, 0xff});
        list.push_back(std::move(e));
    }
    return vl::link::encode_devlist_reply(list);
}

void BM_ParseLargestDevlistReply(benchmark::State& state) {
    auto reply = largest_reply();
    for (auto _ : state) {
        auto devices = vl::link::parse_devlist_reply(reply);
        benchmark::DoNotOptimize(devices);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseLargestDevlistReply);

// The yardstick: copying the same bytes.
void BM_CopyLargestDevlistReply(benchmark::State& state) {
    auto reply = largest_reply();
    std::vector<std::uint8_t> copy(reply.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), reply.data(), reply.size());
        // DoNotOptimize and ClobberMemory keep the copy from being dropped as a store that is
        // never read.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_CopyLargestDevlistReply);

}  // namespace

BENCHMARK_MAIN();
