#pragma once
// The async runtime: one io_context run by a fixed set of worker threads. The program's
// coroutines wait on timers and sockets and hand blocking work to the blocking pool, so one
// thread serves it; a second only adds a hand-over with a futex wake-up to nearly every step.
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace vl::runtime {

class WorkerPool {
  public:
    explicit WorkerPool(unsigned threads = 1);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    // Stops the workers and joins them; pending work is dropped.
    void stop();

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace vl::runtime
