// kelvo_web: the Kelvo's device-name answer read strictly, kept apart from fetching it.
#include <nlohmann/json.hpp>

#include "link/kelvo_web.hpp"

namespace vl::link {
namespace {

// Strict reader of the device-name answer over the SAX events: an array whose every element
// is an object with both members as strings (other members ignored, the two not repeated),
// or an array of exactly two strings.
class DeviceNameReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Maps bus ID to name. A bus ID repeated across elements keeps the last name, since each entry
    // is stored by assignment.
    std::map<std::string, std::string> names;
    // This is set only when the top array closes; parse_device_names refuses any input that ends
    // without it.
    bool done = false;

    // A scalar is accepted only inside a skipped value or as an ignored member's value. Anywhere
    // else, such as a number inside a pair element, it fails the parse.
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (skip_ > 0) return true;
        if (element_ == Element::Object) {
            if (field_ == Field::Ignored) return true;
            if (field_ == Field::None) return false;
            (field_ == Field::Busid ? busid_ : name_) = std::move(value);
            field_ = Field::None;
            return true;
        }
        if (element_ == Element::Pair) {
            // A third string in a pair element fails the parse.
            if (pair_count_ >= 2) return false;
            (pair_count_ == 0 ? busid_ : name_) = std::move(value);
            ++pair_count_;
            return true;
        }
        return false;
    }

    bool start_object(std::size_t) override {
        // Inside a skipped value, or as an ignored member's value, an object only deepens skip_.
        // So {"busid":"1-1","name":"x","extra":{"a":[1]}} is read as one entry.
        if (skip_ > 0 || ignored_value()) return ++skip_, true;
        // An object is allowed only as a direct element of the top array, never as the top value
        // or nested inside an element.
        if (!in_top_ || element_ != Element::None) return false;
        element_ = Element::Object;
        seen_busid_ = seen_name_ = false;
        field_ = Field::None;
        return true;
    }

    bool key(string_t& key) override {
        if (skip_ > 0) return true;
        if (element_ != Element::Object) return false;
        if (key == "busid") {
            if (seen_busid_) return false;
            seen_busid_ = true;
            field_ = Field::Busid;
        } else if (key == "name") {
            if (seen_name_) return false;
            seen_name_ = true;
            field_ = Field::Name;
        } else {
            field_ = Field::Ignored;
        }
        return true;
    }

    bool end_object() override {
        if (skip_ > 0) return end_skipped();
        // An object missing either member fails here; for example, {"busid":"1-1"} alone is
        // refused.
        if (element_ != Element::Object || !seen_busid_ || !seen_name_) return false;
        names[std::move(busid_)] = std::move(name_);
        element_ = Element::None;
        return true;
    }

    bool start_array(std::size_t) override {
        if (skip_ > 0 || ignored_value()) return ++skip_, true;
        // The first array opens the top level, and another top-level array after done fails.
        if (!in_top_) {
            if (done) return false;
            in_top_ = true;
            return true;
        }
        if (element_ != Element::None) return false;
        element_ = Element::Pair;
        pair_count_ = 0;
        return true;
    }

    bool end_array() override {
        if (skip_ > 0) return end_skipped();
        if (element_ == Element::Pair) {
            // A pair needs exactly two strings, so ["1-1"] fails.
            if (pair_count_ != 2) return false;
            names[std::move(busid_)] = std::move(name_);
            element_ = Element::None;
            return true;
        }
        // Any other array end closes the top array, since arrays nested in elements are either
        // pairs or skipped.
        in_top_ = false;
        done = true;
        return true;
    }

    // Any syntax error stops the parse, and sax_parse then answers false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Element { None, Object, Pair };
    enum class Field { None, Busid, Name, Ignored };

    // A value of an ignored member: skipped whole, whatever it holds.
    bool ignored_value() {
        if (element_ == Element::Object && field_ == Field::Ignored) {
            field_ = Field::None;
            return true;
        }
        return false;
    }
    bool scalar() {
        if (skip_ > 0) return true;
        return ignored_value();
    }
    bool end_skipped() {
        // Each end of a skipped container undoes one start, so skip_ returns to 0 when the ignored
        // value closes.
        --skip_;
        return true;
    }

    bool in_top_ = false;
    Element element_ = Element::None;
    Field field_ = Field::None;
    bool seen_busid_ = false;
    bool seen_name_ = false;
    int pair_count_ = 0;
    int skip_ = 0;
    std::string busid_;
    std::string name_;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parse_device_names(std::string_view body) {
    // The reader takes a NUL byte for the end of the input and would ignore what follows.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    DeviceNameReader reader;
    bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
    // Both the parse result and done must hold. For example, "[]" passes with no names, while "{}"
    // or "\"x\"" fails.
    if (!ok || !reader.done) return std::nullopt;
    return std::move(reader.names);
}

}  // namespace vl::link
