/*
 * Compares firmware version texts number by number between dots, so "1.10" counts as newer than
 * "1.9".
 */
#include "firmware/firmware_version.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vl::firmware {

std::uint32_t next_version_part(std::string_view piece) {
    return common::parse_number<std::uint32_t>(piece).value_or(0);
}

// At least one part always comes back, since the last piece is pushed before the loop ends; with
// "1..2" the empty middle piece reads as 0, giving {1, 0, 2}.
std::vector<std::uint32_t> parse_version(std::string_view version) {
    std::vector<std::uint32_t> parts;
    for (;;) {
        auto dot = version.find('.');
        parts.push_back(next_version_part(version.substr(0, dot)));
        if (dot == std::string_view::npos) return parts;
        version.remove_prefix(dot + 1);
    }
}

bool is_version_older(std::string_view device, std::string_view cached) {
    auto a = parse_version(device);
    auto b = parse_version(cached);
    // Positions past the shorter list count as 0, so "1.2" against "1.2.0" finds no difference and
    // answers false.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint32_t x = i < a.size() ? a[i] : 0;
        std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace vl::firmware
