// The log filter of the environment: any text configures the logger; a target enabled at a
// level is enabled at every more severe level, "Off" is never written, and a record that is
// enabled reaches the sink whole.
#include <string>

#include "common/log.hpp"
#include "fuzz.hpp"

using namespace vl::log;

FUZZ_TARGET {
    // The filter, then after a NUL byte the target names to ask about, one a line.
    std::string_view all = vl::fuzz::as_text(data, size);
    auto nul = all.find('\0');
    std::string filter(all.substr(0, nul));
    std::string_view targets = nul == std::string_view::npos ? "vl::link" : all.substr(nul + 1);

    std::string written;
    configure({filter, "never", [&](std::string_view record) { written.append(record); }, false});
    for (;;) {
        auto end = targets.find('\n');
        std::string_view target = targets.substr(0, end);
        FUZZ_CHECK(!detail::enabled(Level::Off, target));
        bool less_severe = false;
        for (int l = static_cast<int>(Level::Trace); l >= static_cast<int>(Level::Error); --l) {
            auto level = static_cast<Level>(l);
            bool on = level_enabled(level) && detail::enabled(level, target);
            if (less_severe) FUZZ_CHECK(on);
            less_severe = less_severe || on;
            if (on) {
                written.clear();
                write(level, target, "message {}", l);
                FUZZ_CHECK(written.find("message " + std::to_string(l)) != std::string::npos);
                FUZZ_CHECK(written.find(target) != std::string::npos);
            }
        }
        if (end == std::string_view::npos) break;
        targets.remove_prefix(end + 1);
    }
    configure({});
    return 0;
}
