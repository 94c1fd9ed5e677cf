// The release record: what the reader accepts, the writer writes as valid JSON that reads back
// to the same record, in both of the reader's forms.
#include "common/json.hpp"
#include "firmware/firmware_manifest.hpp"
#include "fuzz.hpp"

using namespace vl::firmware;

FUZZ_TARGET {
    auto manifest = firmware_manifest_from_json(vl::fuzz::as_text(data, size));
    if (!manifest) {
        FUZZ_CHECK(!manifest.error().empty());
        return 0;
    }
    std::string written = firmware_manifest_to_json(*manifest);
    auto json = vl::common::parse_json_strict(written);
    FUZZ_CHECK(json.has_value() && json->is_object() && json->size() == 6);
    auto reread = firmware_manifest_from_json(written);
    FUZZ_CHECK(reread.has_value() && *reread == *manifest);
    FUZZ_CHECK(firmware_manifest_to_json(*reread) == written);

    vl::common::Json array = vl::common::Json::array();
    for (const char* name : {"version", "notes", "pub_date", "sha256", "size", "url"})
        array.push_back((*json)[name]);
    auto from_array = firmware_manifest_from_json(vl::common::to_json_text(array));
    FUZZ_CHECK(from_array.has_value() && *from_array == *manifest);
    return 0;
}
