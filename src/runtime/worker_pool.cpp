/*
 * Starts the threads that run the shared io_context; the work guard keeps run() from returning
 * while idle, and stop() releases it before joining.
 */
#include "runtime/worker_pool.hpp"

#include <algorithm>

namespace vl::runtime {

WorkerPool::WorkerPool(unsigned threads) : guard_(context_.get_executor()) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { context_.run(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

void WorkerPool::stop() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace vl::runtime
