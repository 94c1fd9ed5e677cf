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
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

    // -1 when the protection is off (the name could not be taken for another reason).
    int fd() const { return fd_; }
    // Reads one waiting request of a later launch: the window title it asks to show.
    std::optional<std::string> accept_request() const;

  private:
    int fd_ = -1;
};

struct AlreadyRunning {};

// Takes `name` for this user. When another instance holds it, asks that instance to show the
// window titled `window_title` and answers AlreadyRunning; any other failure answers a lock
// without protection.
std::variant<InstanceLock, AlreadyRunning> acquire_single_instance(std::string_view name,
                                                                   std::string_view window_title);

}  // namespace vl::platform
