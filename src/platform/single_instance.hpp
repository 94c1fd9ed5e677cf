#pragma once
// Marks the running instance of the program. The first instance holds a name private to the
// user; a later launch finds it taken and asks the first instance to show its window.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vl::platform {

class InstanceLock {
  public:
    InstanceLock() = default;
    explicit InstanceLock(int fd, int hold = -1, std::string off_reason = {})
        : fd_(fd), hold_(hold), off_reason_(std::move(off_reason)) {}
    InstanceLock(InstanceLock&& other) noexcept
        : fd_(other.fd_), hold_(other.hold_), off_reason_(std::move(other.off_reason_)) {
        other.fd_ = -1;
        other.hold_ = -1;
    }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

    // A lock that protects nothing, and why.
    static InstanceLock off(std::string reason) { return InstanceLock(-1, -1, std::move(reason)); }

    // The listener for later launches; -1 when there is none.
    int fd() const { return fd_; }
    // Why later launches cannot reach this instance; empty when they can.
    const std::string& off_reason() const { return off_reason_; }
    // Reads one waiting request of a later launch: the window title it asks to show.
    std::optional<std::string> accept_request() const;

  private:
    int fd_ = -1;
    int hold_ = -1;  // what else marks the instance while it lives (Linux: the locked file)
    std::string off_reason_;
};

struct AlreadyRunning {
    // Why the running instance could not be asked to show its window; empty when it was asked.
    std::string unreachable;
};

// Takes `name` for this user. When another instance holds it, asks that instance to show the
// window titled `window_title` and answers AlreadyRunning; any other failure answers a lock
// without protection that says why.
std::variant<InstanceLock, AlreadyRunning> acquire_single_instance(std::string_view name,
                                                                   std::string_view window_title);

}  // namespace vl::platform
