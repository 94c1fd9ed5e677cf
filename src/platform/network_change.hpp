#pragma once
// Notification of changes to the machine's IP interfaces (links and addresses, IPv4 and IPv6).
// The callback runs on the subscription's own thread, once per change message; it must not
// block. No callback is made for the state at subscription time.
#include <expected>
#include <memory>
#include <string>

namespace vl::platform {

using NetworkChangeCallback = void (*)(void* context) noexcept;

class NetworkChangeSubscription {
  public:
    NetworkChangeSubscription() = default;
    NetworkChangeSubscription(NetworkChangeSubscription&&) noexcept;
    NetworkChangeSubscription& operator=(NetworkChangeSubscription&&) noexcept;
    // Cancels when still active; a failed cancel here leaks the subscription's thread.
    ~NetworkChangeSubscription();

    // The error names the failing call and the error number: "{call} failed with error {n}".
    static std::expected<NetworkChangeSubscription, std::string> start(
        NetworkChangeCallback callback, void* context);

    // After success no callback is running or will run. On failure callbacks may still come:
    // the context must then stay alive for good. On Windows the error is the code of
    // CancelMibChangeNotify2 as an unsigned decimal number.
    std::expected<void, std::string> cancel();
    bool active() const noexcept { return impl_ != nullptr; }

    // For tests: returns once every change message queued for the subscription before the
    // call has been read and its callbacks made. Where the system calls back directly
    // (Windows) nothing of ours is queued, and it returns at once.
    void wait_until_drained();

  private:
    struct Impl;
    // Each system's file knows the record; the moves and the destructor here do not need to.
    struct ImplDeleter {
        void operator()(Impl* impl) const noexcept;
    };
    std::unique_ptr<Impl, ImplDeleter> impl_;
};

}  // namespace vl::platform
