#pragma once
// A value shared between tasks and jobs. The lock is held only while the value is copied or
// changed, never across I/O, so both coroutines and blocking jobs may take it.
#include <memory>
#include <mutex>
#include <utility>

namespace vl::runtime {

template <class T>
class Shared {
  public:
    explicit Shared(T value = T{}) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `f` on the value under the lock; keep it to a copy or a change.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

template <class T>
using SharedHandle = std::shared_ptr<Shared<T>>;

template <class T>
SharedHandle<T> make_shared_value(T value) {
    return std::make_shared<Shared<T>>(std::move(value));
}

}  // namespace vl::runtime
