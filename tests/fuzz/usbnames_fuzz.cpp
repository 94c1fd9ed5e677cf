// The Kelvo's device-name answer: the streaming reader agrees with a plain reading of the same
// document by the stated rules.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "fuzz.hpp"
#include "link/kelvo_web.hpp"

using namespace vl::link;
using Names = std::map<std::string, std::string>;

namespace {

// The rules read from a whole document: an array of objects with string "busid" and "name"
// (other members ignored) or of two-string arrays; later bus IDs win.
std::optional<Names> model(const vl::common::Json& document) {
    if (!document.is_array()) return std::nullopt;
    Names names;
    for (const auto& element : document) {
        if (element.is_object()) {
            auto busid = element.find("busid");
            auto name = element.find("name");
            if (busid == element.end() || name == element.end() || !busid->is_string() ||
                !name->is_string())
                return std::nullopt;
            names[busid->get<std::string>()] = name->get<std::string>();
        } else if (element.is_array() && element.size() == 2 && element[0].is_string() &&
                   element[1].is_string()) {
            names[element[0].get<std::string>()] = element[1].get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    return names;
}

void check_reader(std::string_view body) {
    auto names = parse_device_names(body);
    vl::common::DuplicateNames duplicates(vl::common::DuplicateNames::Scope::AllObjects);
    auto document = vl::common::Json::parse(body.begin(), body.end(), std::ref(duplicates), false);
    std::optional<Names> expected;
    // The plain reader stops at a NUL byte; no JSON text holds one.
    if (!document.is_discarded() && body.find('\0') == std::string_view::npos)
        expected = model(document);
    // Repeated members are seen by the streaming reader only: where a document has none, the
    // two readings agree; where it has some, whatever the reader accepts the plain one does.
    if (!duplicates.first()) FUZZ_CHECK(names == expected);
    if (names) FUZZ_CHECK(names == expected);
}

}  // namespace

FUZZ_TARGET {
    check_reader(vl::fuzz::as_text(data, size));
    return 0;
}
