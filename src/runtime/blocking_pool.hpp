#pragma once
// A pool for blocking jobs (sockets with OS time-outs, child processes without a limit,
// file and HTTPS work). It grows on demand, so a job that never ends cannot starve others;
// idle threads leave after a while.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

namespace vl::runtime {

class BlockingPool {
  public:
    explicit BlockingPool(std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    // Waits for running jobs; queued jobs still run first.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::move_only_function<void()> job);
    std::size_t thread_count() const;

  private:
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable gone_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
    bool stopping_ = false;
    std::chrono::milliseconds idle_exit_;
};

// The program's pool; lives until the process ends.
BlockingPool& default_blocking_pool();

template <class T>
using JobResult = std::expected<T, std::string>;

// Runs `job` on the pool and resumes the awaiting coroutine on its own executor with the
// job's value, or with "Task failed: {}" when the job ended by an exception.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<JobResult<R>> run_blocking(F job, BlockingPool& pool = default_blocking_pool()) {
    auto initiation = [&pool](auto handler, F job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.submit(
            [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                JobResult<R> result = [&]() -> JobResult<R> {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            job();
                            return {};
                        } else {
                            return job();
                        }
                    } catch (const std::exception& e) {
                        return std::unexpected(std::string("Task failed: ") + e.what());
                    } catch (...) {
                        return std::unexpected(std::string("Task failed: unknown exception"));
                    }
                }();
                auto executor = work.get_executor();
                asio::post(executor, [handler = std::move(handler), result = std::move(result),
                                      work = std::move(work)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(JobResult<R>)>(
        initiation, asio::use_awaitable, std::move(job));
}

}  // namespace vl::runtime
