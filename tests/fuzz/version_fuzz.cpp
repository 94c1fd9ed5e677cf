// Version order, of the firmware check and of the self-update: never both ways, never a
// version newer than itself, and transitive.
#include <array>
#include <string>

#include "common/text.hpp"
#include "firmware/firmware_version.hpp"
#include "fuzz.hpp"
#include "shell/self_update.hpp"

using vl::firmware::is_version_older;
using vl::shell::is_newer_version;

FUZZ_TARGET {
    // Three versions, separated by NUL bytes.
    std::array<std::string_view, 3> v{};
    std::string_view rest = vl::fuzz::as_text(data, size);
    for (auto& part : v) {
        auto nul = rest.find('\0');
        part = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    const auto& [a, b, c] = v;

    auto parts = vl::firmware::parse_version(a);
    FUZZ_CHECK(parts.size() == static_cast<std::size_t>(std::count(a.begin(), a.end(), '.')) + 1);
    std::string_view piece = a.substr(0, a.find('.'));
    FUZZ_CHECK(parts[0] == vl::common::parse_number<std::uint32_t>(piece).value_or(0));

    FUZZ_CHECK(!is_version_older(a, a));
    FUZZ_CHECK(!(is_version_older(a, b) && is_version_older(b, a)));
    if (is_version_older(a, b) && is_version_older(b, c)) FUZZ_CHECK(is_version_older(a, c));

    FUZZ_CHECK(!is_newer_version(a, a));
    FUZZ_CHECK(!(is_newer_version(a, b) && is_newer_version(b, a)));
    if (is_newer_version(a, b) && is_newer_version(b, c)) FUZZ_CHECK(is_newer_version(a, c));
    return 0;
}
