#pragma once
// Inside the platform layer only: the loop that hands every byte to a write call.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vl::platform::detail {

// `write_some(bytes)` answers how many bytes it took (std::expected<std::size_t, std::string>);
// none once all are out, else the failure's description.
template <class WriteSome>
std::optional<std::string> write_whole(std::string_view bytes, WriteSome write_some) {
    while (!bytes.empty()) {
        auto written = write_some(bytes);
        if (!written) return std::move(written.error());
        if (*written == 0) return std::string("failed to write whole buffer");
        bytes.remove_prefix(*written);
    }
    return std::nullopt;
}

}  // namespace vl::platform::detail
