/*
 * Locates and prunes the on-disk firmware cache. Paths are built from a version with a fixed
 * prefix and endings. find_cached_firmware looks for a manifest that parses and whose image
 * exists, and cleanup_firmware_cache deletes cache-named files belonging to other versions. Both
 * walk the folder with for_each_entry and compare file names as text through name_text. Nothing
 * here creates the folder.
 */
#include "firmware/firmware_cache.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "platform/app_data.hpp"
#include "platform/file_io.hpp"

namespace vl::firmware {

namespace fs = std::filesystem;

namespace {

std::string cache_name(std::string_view version, std::string_view ending) {
    std::string name = "firmware-";
    name += version;
    name += ending;
    return name;
}

// File names compared as text; bytes that are not UTF-8 read as U+FFFD.
std::string name_text(const fs::directory_entry& entry) {
    return platform::file_name_text(entry.path().filename());
}

std::optional<std::string> read_text_file(const fs::path& path) {
    auto bytes = platform::read_file_bytes(path);  // a folder of such a name fails, for one
    if (!bytes) return std::nullopt;
    // A manifest whose bytes are not UTF-8 counts as unreadable.
    return common::utf8_strict(*bytes);
}

// Walks the listing in the order it yields entries, skipping those it reports with an error.
template <class F>
void for_each_entry(const fs::path& dir, F&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // increment(ec) reports failures through ec instead of throwing, so a failed step ends the
    // walk.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        // A false return from the visitor ends the walk early.
        if (!visit(*it)) return;
    }
}

}  // namespace

std::optional<fs::path> firmware_cache_dir(std::string_view app_identifier) {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / std::string(app_identifier) / "firmware";
}

fs::path firmware_image_path(const fs::path& dir, std::string_view version) {
    return dir / cache_name(version, ".bin");
}
fs::path firmware_manifest_path(const fs::path& dir, std::string_view version) {
    return dir / cache_name(version, ".json");
}
fs::path firmware_partial_path(const fs::path& dir, std::string_view version) {
    return dir / cache_name(version, ".bin.tmp");
}

std::optional<FirmwareManifest> find_cached_firmware(const fs::path& dir) {
    std::optional<FirmwareManifest> found;
    for_each_entry(dir, [&](const fs::directory_entry& entry) {
        std::string name = name_text(entry);
        if (!name.starts_with("firmware-") || !name.ends_with(".json")) return true;
        auto text = read_text_file(entry.path());
        if (!text) return true;
        auto manifest = firmware_manifest_from_json(*text);
        if (!manifest) return true;
        // A version with a separator would name a file outside the cache.
        if (manifest->version.find('/') != std::string::npos) return true;
        std::error_code ec;
        auto image = fs::status(firmware_image_path(dir, manifest->version), ec);
        // Only existence is checked, so any kind of entry with the image name counts.
        if (ec || !fs::exists(image)) return true;
        found = std::move(*manifest);
        // The first match wins, so with several cached versions the result depends on listing
        // order.
        return false;
    });
    return found;
}

void cleanup_firmware_cache(const fs::path& dir, std::string_view keep_version) {
    // Example: keep_version "1.4" keeps firmware-1.4.bin, firmware-1.4.json and
    // firmware-1.4.bin.tmp.
    const std::string keep[] = {cache_name(keep_version, ".bin"), cache_name(keep_version, ".json"),
                                cache_name(keep_version, ".bin.tmp")};
    for_each_entry(dir, [&](const fs::directory_entry& entry) {
        std::string name = name_text(entry);
        bool ours = name.starts_with("firmware-") &&
                    (name.ends_with(".bin") || name.ends_with(".json") || name.ends_with(".tmp"));
        bool kept = name == keep[0] || name == keep[1] || name == keep[2];
        if (ours && !kept) {
            // A folder of such a name stays: only files are deleted.
            std::error_code ec;
            auto type = entry.symlink_status(ec).type();
            // symlink_status does not follow links, so a link to a folder is removed as a link.
            if (!ec && type != fs::file_type::directory) fs::remove(entry.path(), ec);
        }
        return true;
    });
}

}  // namespace vl::firmware
