/*
 * Runs submitted jobs on detached threads that share one mutex-guarded queue. submit wakes idle
 * threads while they can cover the queue and otherwise starts a new thread. A thread that waits
 * idle_exit_ with no work leaves. The destructor sets stopping_ and waits for threads_ to reach
 * zero, and workers empty the queue before they stop.
 */
#include "runtime/blocking_pool.hpp"

#include <thread>

namespace vl::runtime {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Idle waiters are counted against the whole queue. With one idle thread and two queued jobs,
    // 1 < 2, so a new thread starts, because the waiter takes one job at a time.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke =
                wake_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release what the job captured before taking the lock again
        lock.lock();
    }
    --threads_;
    gone_.notify_all();
}

BlockingPool& default_blocking_pool() {
    static BlockingPool* pool = new BlockingPool;  // outlives every task; never joined
    return *pool;
}

}  // namespace vl::runtime
