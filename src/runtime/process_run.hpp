#pragma once
// Inside the runtime only: the part of run_process each system provides (starting the child
// and driving one run), and what process.cpp wires around it the same way on every system.
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "runtime/process.hpp"

namespace vl::runtime::detail {

inline constexpr std::size_t kReadChunk = 64 * 1024;

// An asio error as the OS describes it where it is one, else asio's own words.
std::string error_text(const std::error_code& ec);

class ProcessRun : public std::enable_shared_from_this<ProcessRun> {
  public:
    using Completion = std::move_only_function<void(ProcessResult)>;

    virtual ~ProcessRun() = default;
    ProcessRun(const ProcessRun&) = delete;
    ProcessRun& operator=(const ProcessRun&) = delete;

    // Wires the answer to `done` and the cancellation to `slot`, then starts the run.
    void start(Completion done, asio::cancellation_slot slot,
               std::chrono::steady_clock::duration timeout);

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  protected:
    explicit ProcessRun(const asio::any_io_executor& executor)
        : strand_(asio::make_strand(executor)) {}

    template <class Run>
    std::shared_ptr<Run> self_as() {
        return std::static_pointer_cast<Run>(shared_from_this());
    }

    // Called once, from start, before any handler of the run.
    virtual void launch(std::chrono::steady_clock::duration timeout) = 0;
    // On the strand; the first failure decides the answer.
    virtual void fail(ProcessError error) = 0;
    // On the strand, once: lets go of the cancellation slot and answers.
    void complete(ProcessResult result);

    asio::strand<asio::any_io_executor> strand_;

  private:
    asio::cancellation_slot slot_;
    Completion done_;
};

// Starts the child and prepares its run on `executor`.
std::expected<std::shared_ptr<ProcessRun>, ProcessError> start_child(
    const asio::any_io_executor& executor, const ProcessCommand& command);

}  // namespace vl::runtime::detail
