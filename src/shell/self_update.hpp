#pragma once
// The self-update service: reads update.json from the release server, and installs a newer
// release only after its package has passed the minisign check against the built-in key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vl::shell {

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;  // the minisign signature file's text
};

struct SelfUpdateConfig {
    std::string manifest_url;
    std::string public_key;  // Base64 of the minisign public-key file
    std::string current_version;
    std::string platform = "linux-x86_64";
    std::filesystem::path download_dir;  // must be the user's own; empty: none known, no install
    std::uint64_t max_package_bytes = 256ull << 20;
    std::chrono::milliseconds manifest_timeout{30000};
    std::chrono::milliseconds download_timeout{600000};
    std::string extra_ca_file;  // tests only: a PEM bundle trusted besides the system's
};

// Where downloads wait: the application's folder in the user's cache folder, or empty when
// neither XDG_CACHE_HOME nor HOME names one.
std::filesystem::path update_download_dir(std::string_view app_identifier);

// Digits separated by dots, optionally followed by "-" and a pre-release of letters, digits,
// dots and hyphens; nothing else reaches a file name.
bool is_valid_version(std::string_view version);

// Strictly newer versions only; "1.0.10" is newer than "1.0.9", a pre-release older than its
// release.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The update record of update.json when it names a newer version for this platform.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    std::string_view json, const SelfUpdateConfig& config);

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(
    const SelfUpdateConfig& config);

using PackageStarter =
    std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Downloads the package into the private download folder, checks its signature and that the
// signed trusted comment names this version and its file, and starts the checked file; any
// other package is deleted and never started.
std::expected<void, std::string> download_and_install(const SelfUpdateConfig& config,
                                                      const UpdateInfo& update,
                                                      const PackageStarter& start = {});

}  // namespace vl::shell
