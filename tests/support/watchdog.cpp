#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vl::test {

Watchdog::Watchdog(std::chrono::steady_clock::duration limit)
    : thread_([this, deadline = started_ + limit] { watch(deadline); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
}

void Watchdog::step(std::string waiting_for) {
    std::lock_guard lock(mutex_);
    step_ = std::move(waiting_for);
}

void Watchdog::watch(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (done_changed_.wait_until(lock, deadline, [this] { return done_; })) return;
    // The waiting thread cannot be unwound from here: record the failure, then end the process
    // (the private X server follows it, by its parent-death signal).
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started_);
    ADD_FAILURE() << "watchdog: the test has not ended after " << waited.count()
                  << " s; it was waiting for " << step_;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace vl::test
