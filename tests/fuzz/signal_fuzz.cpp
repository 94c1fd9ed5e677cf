// The Wi-Fi tools' signal reports: the first deciding line decides, so lines that cannot
// decide before it and anything after it never change the answer.
#include <string>

#include "fuzz.hpp"
#include "link/wifi.hpp"

using namespace vl::link;

namespace {

template <class Parse>
void check(Parse parse, std::string_view output, std::string_view tail, std::string_view idle) {
    auto quality = parse(output);
    FUZZ_CHECK(parse(std::string(idle) + std::string(output)) == quality);
    if (!quality) return;
    FUZZ_CHECK(parse(std::string(output) + "\n" + std::string(tail)) == quality);
}

}  // namespace

FUZZ_TARGET {
    // The input is the tool's output, then after a NUL byte a tail appended to it.
    std::string_view all = vl::fuzz::as_text(data, size);
    auto nul = all.find('\0');
    std::string_view output = all.substr(0, nul);
    std::string_view tail =
        nul == std::string_view::npos ? std::string_view{} : all.substr(nul + 1);
    check(parse_netsh_signal_quality, output, tail, "    Name : Wi-Fi\r\n    Signals\r\n");
    check(parse_nmcli_signal_quality, output, tail, " :80\n*80\n");
    return 0;
}
