#pragma once
// Inside the runtime only: the part of run_process each system provides (starting the child
// and driving one run), and what process.cpp wires around it the same way on every system.
#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"
#include "runtime/process.hpp"

namespace vl::runtime::detail {

inline constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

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

// What a run holds the same way on every system: the child's exit handle, the read ends of its
// two output pipes, the deadline and, once decided, the answer.
template <class ExitHandle, class StreamHandle>
class ChildRun : public ProcessRun {
  protected:
    struct Stream {
        explicit Stream(const asio::any_io_executor& executor) : handle(executor) {}
        StreamHandle handle;
        std::string bytes;
        bool ended = false;
    };

    explicit ChildRun(const asio::any_io_executor& executor)
        : ProcessRun(executor),
          out_(executor),
          err_(executor),
          exit_(executor),
          deadline_(executor) {}

    // Each handle passes to asio only once asio has taken it; the rest close with their owners.
    template <class Owned>
    std::expected<void, ProcessError> adopt(Owned& exit, Owned& out, Owned& err) {
        std::error_code ec;
        take(exit_, exit, ec);
        take(out_.handle, out, ec);
        take(err_.handle, err, ec);
        if (ec)
            return std::unexpected(
                ProcessError{ProcessErrorKind::Start, platform::os_error_text(ec)});
        return {};
    }

    // The deadline counts from here; a run without one arms no timer.
    void launch(std::chrono::steady_clock::duration timeout) override {
        timed_ = timeout != std::chrono::steady_clock::duration::max();
        if (timed_) deadline_.expires_after(timeout);
        asio::dispatch(strand_, [self = self_as<ChildRun>()] { self->begin(); });
    }

    // On the strand, once, after launch.
    virtual void begin() = 0;

    void watch_deadline() {
        if (!timed_) return;
        deadline_.async_wait(
            asio::bind_executor(strand_, [self = self_as<ChildRun>()](std::error_code ec) {
                if (!ec) self->fail(ProcessError{ProcessErrorKind::TimedOut, "Process timed out"});
            }));
    }

    // Reads the next chunk onto the stream's bytes, then hands the outcome to `then` on the
    // strand.
    template <class Then>
    void read_chunk(Stream& stream, Then then) {
        std::size_t filled = stream.bytes.size();
        stream.bytes.resize(filled + kReadChunk);
        stream.handle.async_read_some(
            asio::buffer(stream.bytes.data() + filled, kReadChunk),
            asio::bind_executor(strand_, [&stream, filled, then = std::move(then)](
                                             std::error_code ec, std::size_t n) mutable {
                stream.bytes.resize(filled + n);
                then(ec);
            }));
    }

    Stream out_;
    Stream err_;
    ExitHandle exit_;
    asio::steady_timer deadline_;
    std::optional<ProcessResult> result_;

  private:
    template <class Target, class Owned>
    static void take(Target& target, Owned& owned, std::error_code& ec) {
        if (ec) return;
        target.assign(owned.get(), ec);
        if (!ec) owned.release();
    }

    bool timed_ = false;
};

// Starts the child and prepares its run on `executor`.
std::expected<std::shared_ptr<ProcessRun>, ProcessError> start_child(
    const asio::any_io_executor& executor, const ProcessCommand& command);

}  // namespace vl::runtime::detail
