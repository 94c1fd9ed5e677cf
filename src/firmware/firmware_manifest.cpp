#include "firmware/firmware_manifest.hpp"

#include <array>
#include <optional>

#include "common/json.hpp"
#include "firmware/json_record.hpp"

namespace vl::firmware {

namespace {

using common::Json;

constexpr std::string_view kRecord = "struct FirmwareManifest";
constexpr std::array<std::string_view, 6> kFields = {"version", "notes", "pub_date",
                                                     "sha256",  "size",  "url"};

std::expected<void, std::string> read_field(std::size_t index, const Json& value,
                                            FirmwareManifest& out) {
    if (index == 4) {
        if (!value.is_number_unsigned()) return std::unexpected(detail::invalid_type(value, "u64"));
        out.size = value.get<std::uint64_t>();
        return {};
    }
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
    std::string text = value.get<std::string>();
    switch (index) {
        case 0:
            out.version = std::move(text);
            break;
        case 1:
            out.notes = std::move(text);
            break;
        case 2:
            out.pub_date = std::move(text);
            break;
        case 3:
            out.sha256 = std::move(text);
            break;
        default:
            out.url = std::move(text);
            break;
    }
    return {};
}

}  // namespace

std::expected<FirmwareManifest, std::string> firmware_manifest_from_json(std::string_view text) {
    auto parsed = detail::parse_record(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& value = *parsed;
    FirmwareManifest manifest;
    if (value.is_array()) {
        if (value.size() != kFields.size())
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected " + std::string(kRecord) + " with 6 elements");
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (auto read = read_field(i, value[i], manifest); !read)
                return std::unexpected(read.error());
        return manifest;
    }
    if (!value.is_object()) return std::unexpected(detail::invalid_type(value, kRecord));
    std::array<bool, kFields.size()> seen{};
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (key != kFields[i]) continue;
            if (auto read = read_field(i, member, manifest); !read)
                return std::unexpected(read.error());
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (!seen[i]) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
    return manifest;
}

std::string firmware_manifest_to_json(const FirmwareManifest& manifest) {
    common::OrderedJson object = common::OrderedJson::object();
    object["version"] = manifest.version;
    object["notes"] = manifest.notes;
    object["pub_date"] = manifest.pub_date;
    object["sha256"] = manifest.sha256;
    object["size"] = manifest.size;
    object["url"] = manifest.url;
    return common::to_json_text(object);
}

}  // namespace vl::firmware
