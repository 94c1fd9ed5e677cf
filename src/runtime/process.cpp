/*
 * Connects a system's ProcessRun to asio. run_process refuses an already-cancelled operation,
 * starts the child and hands the run to async_initiate, which answers on the awaiting handler's
 * executor. start attaches cancellation, which reaches the run only through its strand, then
 * launches the run. complete lets go of the slot and calls the completion at most once.
 */
#include "runtime/process.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "platform/os_error.hpp"
#include "runtime/process_run.hpp"

namespace vl::runtime {
namespace detail {

void ProcessRun::start(Completion done, asio::cancellation_slot slot,
                       std::chrono::steady_clock::duration timeout) {
    done_ = std::move(done);
    if (slot.is_connected()) {
        slot_ = slot;
        // The weak pointer keeps the slot from holding the run alive. A cancellation arriving
        // after the run is gone does nothing, and every cancellation type ends the run as
        // Cancelled.
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto self = weak.lock()) {
                // The slot handler runs wherever the cancellation is emitted, while fail must run
                // on the strand.
                asio::post(self->strand_, [self] {
                    self->fail(ProcessError{ProcessErrorKind::Cancelled, "Process run cancelled"});
                });
            }
        });
    }
    launch(timeout);
}

void ProcessRun::complete(ProcessResult result) {
    if (slot_.is_connected()) slot_.clear();
    // exchange empties done_, so a second complete does nothing.
    if (done_) std::exchange(done_, nullptr)(std::move(result));
}

}  // namespace detail

asio::awaitable<ProcessResult> run_process(ProcessCommand command,
                                           std::chrono::steady_clock::duration timeout) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // Checked before spawning, so an operation that is already cancelled starts no child.
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(
            ProcessError{ProcessErrorKind::Cancelled, "Process run cancelled"});
    auto executor = co_await asio::this_coro::executor;
    auto run = detail::start_child(executor, command);
    if (!run) co_return std::unexpected(std::move(run.error()));
    // The initiation takes the run over, so the awaitable keeps no reference to it: dropping a
    // pending run must leave only the run's own references, whose end kills the child.
    auto initiation = [](auto handler, std::shared_ptr<detail::ProcessRun> taken,
                         std::chrono::steady_clock::duration timeout) {
        const auto run = std::move(taken);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Keeps the handler's executor from running out of work until the answer arrives. Without
        // an associated executor, the run's strand is used.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, run->strand()));
        auto done = [handler = std::move(handler),
                     work = std::move(work)](ProcessResult r) mutable {
            auto executor = work.get_executor();
            // dispatch runs the handler inline when the answer already comes from that executor,
            // and queues it otherwise.
            asio::dispatch(executor, [handler = std::move(handler), r = std::move(r)]() mutable {
                std::move(handler)(std::move(r));
            });
        };
        run->start(std::move(done), slot, timeout);
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ProcessResult)>(
        initiation, asio::use_awaitable, std::move(*run), timeout);
}

}  // namespace vl::runtime
