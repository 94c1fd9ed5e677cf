// update.json: an update is offered only when the manifest is a strict JSON document that
// names a newer version, and the offered record is the manifest's own entry for the platform.
#include "common/json.hpp"
#include "fuzz.hpp"
#include "shell/self_update.hpp"

using namespace vl::shell;

FUZZ_TARGET {
    std::string_view text = vl::fuzz::as_text(data, size);
    SelfUpdateConfig config;
    config.current_version = "1.2.0";
    config.platform = "linux-x86_64";
    auto offered = parse_update_manifest(text, config);
    auto document = vl::common::parse_json_strict(text);
    if (!document) {
        FUZZ_CHECK(!offered.has_value());
        return 0;
    }
    if (!offered || !*offered) return 0;
    const UpdateInfo& info = **offered;
    FUZZ_CHECK(is_newer_version(info.version, config.current_version));
    FUZZ_CHECK(!is_newer_version(config.current_version, info.version));
    const auto& entry = (*document)["platforms"][config.platform];
    FUZZ_CHECK(entry["url"].get<std::string>() == info.url);
    FUZZ_CHECK(entry["signature"].get<std::string>() == info.signature);
    auto version = (*document)["version"].get<std::string>();
    FUZZ_CHECK(version == info.version || version == "v" + info.version);
    return 0;
}
