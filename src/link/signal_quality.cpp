// wifi: reading the signal out of the Wi-Fi tools' reports.
#include "common/text.hpp"
#include "link/wifi.hpp"

namespace vl::link {
namespace {

// Calls `line` for each line of `text`: split at line feeds, a carriage return before the
// line feed dropped, a last line without a line feed counted. Stops when `line` answers true.
template <class F>
void for_each_line(std::string_view text, F line) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view current = text.substr(0, end);
        if (end != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
        if (line(current)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::uint8_t> parse_netsh_signal_quality(std::string_view output) {
    std::optional<std::uint8_t> quality;
    for_each_line(output, [&](std::string_view raw) {
        std::string_view line = common::trim(raw);
        if (!line.starts_with("Signal")) return false;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view value = line.substr(colon + 1);
        value = value.substr(0, value.find(':'));
        value = common::trim(value);
        while (value.ends_with('%'))
            value.remove_suffix(1);
        quality = common::parse_number<std::uint8_t>(common::trim(value));
        return true;
    });
    return quality;
}

std::optional<std::uint8_t> parse_nmcli_signal_quality(std::string_view output) {
    std::optional<std::uint8_t> quality;
    for_each_line(output, [&](std::string_view raw) {
        std::string_view line = common::trim(raw);
        if (!line.starts_with("*:")) return false;
        quality = common::parse_number<std::uint8_t>(common::trim(line.substr(2)));
        return true;
    });
    return quality;
}

}  // namespace vl::link
