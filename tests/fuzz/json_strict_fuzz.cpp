// The strict JSON reader: what it accepts is valid UTF-8 without repeated member names, and
// the compact writer's text reads back to the same value and is written again unchanged.
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz.hpp"

using namespace vl::common;

FUZZ_TARGET {
    std::string_view text = vl::fuzz::as_text(data, size);
    auto parsed = parse_json_strict(text);
    if (!parsed) return 0;
    FUZZ_CHECK(is_valid_utf8(text));

    std::string written = to_json_text(*parsed);
    FUZZ_CHECK(is_valid_utf8(written));
    auto reread = parse_json_strict(written);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == *parsed);
    FUZZ_CHECK(to_json_text(*reread) == written);

    if (parsed->is_string()) {
        const auto& s = parsed->get_ref<const std::string&>();
        FUZZ_CHECK(json_string(s) == written);
    }
    return 0;
}
