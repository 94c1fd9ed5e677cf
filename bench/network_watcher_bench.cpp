// From a network change to the end of the connection task's wait (goal: under 50 ms). The
// change is an address added in-process inside a private network namespace, so the figure
// holds no helper program's start.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "link/network_watcher.hpp"
#include "netns.hpp"
#include "runtime/wakeup.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;

void BM_AddressChangeEndsAWait(benchmark::State& state) {
    if (::unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("cannot make a private network namespace (needs root)");
        return;
    }
    auto wakeup = std::make_shared<vl::runtime::ConnectionWakeup>();
    auto watcher = vl::link::start_network_watcher(wakeup);
    if (!watcher) {
        state.SkipWithError(watcher.error().c_str());
        return;
    }
    vl::runtime::WorkerPool pool(1);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        watcher->wait_until_drained();  // the last change's late messages have fired
        if (wakeup->is_pending())
            asio::co_spawn(pool.executor(), wakeup->wait_for(0ms), asio::use_future).get();
        auto woken = asio::co_spawn(pool.executor(), wakeup->wait_for(8s), asio::use_future);
        state.ResumeTiming();
        if (!vl::test::add_loopback_address(n++)) {
            state.SkipWithError("adding an address failed");
            break;
        }
        if (!woken.get()) state.SkipWithError("the wait ran to its timer");
    }
}
BENCHMARK(BM_AddressChangeEndsAWait)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
