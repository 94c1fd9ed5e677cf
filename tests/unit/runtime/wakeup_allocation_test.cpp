// The network watcher fires the wake-up on a thread the system owns, where nothing may be
// allocated. This executable counts every heap allocation per thread, so it replaces the
// process's allocator and runs apart from the other tests.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "runtime/wakeup.hpp"
#include "runtime/worker_pool.hpp"

namespace {
thread_local std::size_t t_allocations = 0;
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns the heap and reports each allocation, operator new's among them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void count_allocation(const volatile void*, std::size_t) {
    ++t_allocations;
}
void ignore_free(const volatile void*) {}
// Both hooks are needed: the sanitizer refuses a pair with a null in it.
const int kHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(&count_allocation, &ignore_free);
}  // namespace
#elif defined(__GLIBC__)
// asio takes its operations' memory from aligned_alloc, past operator new: count at the C
// library's entry points and hand on to its allocator.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept {
    ++t_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    ++t_allocations;
    void* got = __libc_memalign(alignment, size);
    if (got == nullptr) return ENOMEM;
    *block = got;
    return 0;
}
void free(void* block) noexcept {
    __libc_free(block);
}
}
#else
// Windows: asio and the standard library allocate through operator new.
void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
#endif

using namespace std::chrono_literals;
using vl::runtime::ConnectionWakeup;

namespace {

bool becomes_true(auto condition) {
    for (auto end = std::chrono::steady_clock::now() + 30s; !condition();) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// A wait armed on the runtime, then three firings from a thread of its own: the first ends
// the wait, the second is kept for the next wait, the third adds nothing.
TEST(ConnectionWakeupAllocation, FiringFromAForeignThreadAllocatesNothingAndEndsTheWait) {
    ConnectionWakeup wakeup;
    vl::runtime::WorkerPool pool(1);
    auto woken = asio::co_spawn(pool.executor(), wakeup.wait_for(60s), asio::use_future);
    ASSERT_TRUE(becomes_true([&] { return wakeup.is_waited_on(); }));
    std::size_t allocations = 0;
    std::size_t counted = 0;
    std::thread foreign([&] {
        std::size_t before = t_allocations;
        wakeup.fire();
        wakeup.fire();
        wakeup.fire();
        allocations = t_allocations - before;
        before = t_allocations;
        ::operator delete(::operator new(16));
        counted = t_allocations - before;
    });
    foreign.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(counted, 1u) << "the count misses this thread's allocations";
    ASSERT_EQ(woken.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(woken.get());
    EXPECT_TRUE(wakeup.is_pending());
}

// Waits that race very short timers: whichever side wins, the firing thread allocates nothing
// and every firing ends a wait.
TEST(ConnectionWakeupAllocation, FiringsThatRaceTheTimersAllocateNothing) {
    constexpr int kRounds = 2000;
    ConnectionWakeup wakeup;
    vl::runtime::WorkerPool pool(1);
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};
    auto done = asio::co_spawn(
        pool.executor(),
        [&]() -> asio::awaitable<void> {
            std::minstd_rand rng(3);
            while (!stop.load())
                if (co_await wakeup.wait_for(std::chrono::microseconds(rng() % 16)))
                    seen.fetch_add(1);
        },
        asio::use_future);
    std::size_t allocations = 0;
    int lost_at = 0;
    std::thread foreign([&] {
        const std::size_t before = t_allocations;
        for (int round = 1; round <= kRounds; ++round) {
            wakeup.fire();
            if (!becomes_true([&] { return seen.load() >= round; })) {
                lost_at = round;
                break;
            }
        }
        allocations = t_allocations - before;
    });
    foreign.join();
    stop = true;
    wakeup.fire();
    done.wait();
    EXPECT_EQ(lost_at, 0);
    EXPECT_EQ(allocations, 0u);
}
