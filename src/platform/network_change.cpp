/*
 * Moves and destruction shared by every system: a subscription still holding its record is
 * cancelled before that record is replaced or dropped, and cancel's error is ignored.
 */
#include "platform/network_change.hpp"

#include <utility>

namespace vl::platform {

NetworkChangeSubscription::NetworkChangeSubscription(NetworkChangeSubscription&&) noexcept =
    default;
NetworkChangeSubscription& NetworkChangeSubscription::operator=(
    NetworkChangeSubscription&& other) noexcept {
    if (this != &other) {
        if (impl_) (void)cancel();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

NetworkChangeSubscription::~NetworkChangeSubscription() {
    if (impl_) (void)cancel();
}

}  // namespace vl::platform
