#pragma once
// The release record the release server publishes; also the format of the cache's ".json" file.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vl::firmware {

struct FirmwareManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string sha256;
    std::uint64_t size = 0;
    std::string url;

    bool operator==(const FirmwareManifest&) const = default;
};

// An object with the six members in any order (others skipped), or an array of the six values
// in field order; anything else answers a description of the fault.
std::expected<FirmwareManifest, std::string> firmware_manifest_from_json(std::string_view text);

// Compact JSON, the six members in field order.
std::string firmware_manifest_to_json(const FirmwareManifest& manifest);

}  // namespace vl::firmware
