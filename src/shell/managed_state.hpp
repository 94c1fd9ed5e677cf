#pragma once
// State registered with the shell and looked up by its type, as commands receive it.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vl::shell {

class ManagedState {
  public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    // Removing a value drops the registry's reference (a watcher stops when its last one goes).
    template <class T>
    void unmanage() {
        std::lock_guard lock(mutex_);
        values_.erase(std::type_index(typeid(T)));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace vl::shell
