/*
 * Checks a USB/IP bus ID as runs of digits: is_ascii_digits accepts only a non-empty run of '0' to
 * '9', and check_bus_id applies it to the part before the first dash and then to each
 * dot-separated part after it.
 */
#include "common/bus_id.hpp"

namespace vl::common {
namespace {

bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::expected<void, std::string> check_bus_id(std::string_view busid) {
    if (busid.empty() || busid.size() > 20)
        return std::unexpected(std::string("Invalid bus ID length"));
    auto invalid = [&] { return std::unexpected("Invalid bus ID format: " + std::string(busid)); };
    auto dash = busid.find('-');
    // "-1" fails here on an empty head, and "1.2" because it has no dash.
    if (dash == std::string_view::npos || !is_ascii_digits(busid.substr(0, dash))) return invalid();
    std::string_view rest = busid.substr(dash + 1);
    for (;;) {
        auto dot = rest.find('.');
        // Each piece between dots must be digits, so "1-2.3" passes while "1-", "1-2." and
        // "1-2..3" fail on an empty piece, and "1-2-3" fails on the second dash.
        if (!is_ascii_digits(rest.substr(0, dot))) return invalid();
        if (dot == std::string_view::npos) return {};
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace vl::common
