// Cost of one tool run through the runtime, and of reading the tool's port listing.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>

#include "link/device.hpp"
#include "runtime/process.hpp"

namespace {

// Each call builds a new io_context, spawns run_process with a 10 s limit and runs the context
// until the coroutine ends. The measured time therefore includes setting up the context. The
// future returns the result, or rethrows if the coroutine threw.
vl::runtime::ProcessResult run_once(vl::runtime::ProcessCommand command) {
    asio::io_context context;
    auto future = asio::co_spawn(
        context, vl::runtime::run_process(std::move(command), std::chrono::seconds(10)),
        asio::use_future);
    context.run();
    return future.get();
}

void BM_RunProcessTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto result = run_once({"/bin/true", {}});
        if (!result || result->exit_code != 0) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

// The same child as the benchmark above, run without a coroutine. The gap between the two is the
// cost of the asynchronous runtime.
void BM_RunProcessBlockingTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto result = vl::runtime::run_process_blocking({"/bin/true", {}});
        if (!result || result->exit_code != 0) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_RunProcessBlockingTrue)->Unit(benchmark::kMicrosecond);

// Capture throughput: the child writes `range` MiB to standard error.
void BM_RunProcessCapture(benchmark::State& state) {
    // The size is range MiB in bytes, so 8 gives 8388608. It is kept as text for both the shell
    // command and the size check.
    const std::string bytes = std::to_string(state.range(0) * 1024 * 1024);
    for (auto _ : state) {
        // The shell redirects head's output to standard error, so the capture measured is
        // stderr_bytes.
        auto result = run_once({"/bin/sh", {"-c", "head -c " + bytes + " /dev/zero >&2"}});
        // Comparing against the exact byte count fails the run if any part of the stream was lost.
        if (!result || result->stderr_bytes.size() != std::stoul(bytes))
            state.SkipWithError("capture failed");
    }
    // Each iteration is counted as the full range(0) MiB, which is 8 MiB with the argument set
    // below.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1024 * 1024);
}
BENCHMARK(BM_RunProcessCapture)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ParsePortList(benchmark::State& state) {
    // Eight imported ports, each over four lines: the port and its speed, the device name with its
    // ids, the remote URL ending in busid 1-1.i, and the remote bus and device.
    std::string listing = "Imported USB devices\n====================\n";
    for (int i = 0; i < 8; ++i) {
        listing += "Port 0" + std::to_string(i) + ": <Port in Use> at High Speed(480Mbps)\n";
        listing += "       SanDisk Corp. : Cruzer Blade (0781:5567)\n";
        listing += "       -> usbip://192.168.8.1:3240/1-1." + std::to_string(i) + "\n";
        listing += "           -> remote bus/dev 001/00" + std::to_string(i) + "\n";
    }
    for (auto _ : state) {
        auto ports = vl::link::parse_usbip_port_list(listing);
        benchmark::DoNotOptimize(ports);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(listing.size()));
}
BENCHMARK(BM_ParsePortList);

}  // namespace

BENCHMARK_MAIN();
