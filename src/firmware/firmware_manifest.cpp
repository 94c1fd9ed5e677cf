/*
 * Converts between FirmwareManifest and JSON. Reading passes the six field names to parse_record,
 * then accepts either a six-element array in field order or an object. Both paths send each value
 * through read_field, which picks the member by index from kTextMembers and reads index 4, the
 * size, as an unsigned number. Writing emits an ordered object in the same field order.
 */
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
// Must stay the index of the nullptr slot in kTextMembers, because read_field handles this index
// before it uses a member pointer.
constexpr std::size_t kSizeField = 4;
// The text members in field order; the size is the one number.
constexpr std::array<std::string FirmwareManifest::*, 6> kTextMembers = {
    &FirmwareManifest::version,
    &FirmwareManifest::notes,
    &FirmwareManifest::pub_date,
    &FirmwareManifest::sha256,
    nullptr,
    &FirmwareManifest::url};

std::expected<void, std::string> read_field(std::size_t index, const Json& value,
                                            FirmwareManifest& out) {
    if (index == kSizeField) {
        // Only unsigned numbers pass, so a negative size is a type error naming u64.
        if (!value.is_number_unsigned()) return std::unexpected(detail::invalid_type(value, "u64"));
        out.size = value.get<std::uint64_t>();
        return {};
    }
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
    // The index selects the member; for example, index 3 writes sha256.
    out.*kTextMembers[index] = value.get<std::string>();
    return {};
}

}  // namespace

std::expected<FirmwareManifest, std::string> firmware_manifest_from_json(std::string_view text) {
    auto parsed = detail::parse_record(text, kFields);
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
    // Records which fields appeared. Keys matching no field name are ignored.
    std::array<bool, kFields.size()> seen{};
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (key != kFields[i]) continue;
            // A repeated key would overwrite the earlier value, but parse_record has already been
            // given these names to refuse duplicates.
            if (auto read = read_field(i, member, manifest); !read)
                return std::unexpected(read.error());
            seen[i] = true;
        }
    }
    // Every field is required, and the first absent one in field order is reported. Example: an
    // object lacking notes and url reports `notes`.
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (!seen[i]) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
    return manifest;
}

std::string firmware_manifest_to_json(const FirmwareManifest& manifest) {
    // An ordered object keeps insertion order, so the output lists the fields in kFields order.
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
