/*
 * Records emitted events for a test to inspect. Every member takes the mutex, so a test thread may
 * read while code under test emits, and readers get copies.
 */
#include "test_support.hpp"

namespace vl::test {

std::expected<void, std::string> RecordingAppHandle::emit(std::string_view event,
                                                          std::string json_payload) {
    std::lock_guard lock(mutex_);
    // With fail_emit_ set, the event is refused and nothing is recorded.
    if (fail_emit_) return std::unexpected(std::string("emit failed"));
    events_.push_back({std::string(event), std::move(json_payload)});
    return {};
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Matches the name exactly and keeps emission order.
std::vector<EmittedEvent> RecordingAppHandle::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_)
        if (e.event == name) out.push_back(e);
    return out;
}

void RecordingAppHandle::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace vl::test
