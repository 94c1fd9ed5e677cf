// Round trip of a page call through the bridge: the page invokes a command, the native
// handler answers, the page's promise resolves. Timed in the page, per batch of 50 calls.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../tests/unit/shell/shell_fixture.hpp"
#include "shell/process_setup.hpp"

namespace {

// The handler set up below answers each ping with a fixed connected state, so the timing covers
// only the bridge and not any device work.
void BM_BridgeRoundTrip(benchmark::State& state) {
    vl::test::TestPages pages;
    pages.add("/index.html", "<!DOCTYPE html><title>b</title><script src=\"b.js\"></script>");
    pages.add("/b.js", R"JS(
      velmorandi.listen('go', async () => {
        // The page clock ticks in whole milliseconds: time a batch.
        const start = performance.now();
        for (let i = 0; i < 50; i++) await velmorandi.invoke('ping', { busid: '1-1.4' });
        velmorandi.invoke('report', { us: (performance.now() - start) * 1000 / 50 });
      });
      velmorandi.invoke('report', { ready: true });
    )JS");
    vl::test::ShellFixture f;
    // Returning false declines every command other than "ping", including the page's report calls.
    f.start(pages, [](vl::shell::CommandCall& call) {
        if (call.name != "ping") return false;
        call.respond(R"({"state":"connected"})");
        return true;
    });
    // The page registers its 'go' listener before it reports ready, so waiting for that report
    // keeps the first emit from reaching a page with no listener.
    if (!f.shell->create_window(vl::test::test_window("main", "index.html")) ||
        !f.wait_report("ready")) {
        state.SkipWithError("page did not load");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        // Counting reports before the emit lets the wait stop at the one new report this batch
        // sends, which back() then reads.
        const std::size_t before = f.reports->size();
        (void)f.shell->emit("go", "null");
        f.wait_reports(before + 1, 5000);
        const double us = f.reports->all().back()["us"].get<double>();
        samples.push_back(us);
        // Only the page's per-call mean counts as the iteration's time, converted from
        // microseconds to seconds (120 us becomes 0.00012 s), so the native side's waiting is left
        // out.
        state.SetIterationTime(us / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        // With the 100 iterations set below, the sorted samples give the median at index 50 and
        // the 90th percentile at index 90.
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p90_us"] = samples[samples.size() * 9 / 10];
    }
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    vl::shell::prepare_process_environment();  // as the program does
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
