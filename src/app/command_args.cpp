#include "app/command_args.hpp"

#include <fmt/format.h>

namespace vl::app {
namespace {

std::string describe(const common::Json& v) {
    switch (v.type()) {
        case common::Json::value_t::null:
            return "null";
        case common::Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case common::Json::value_t::string:
            return fmt::format("string {}", common::to_json_text(v));
        case common::Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case common::Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case common::Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case common::Json::value_t::array:
            return "a sequence";
        case common::Json::value_t::object:
            return "a map";
        default:
            return "a value";
    }
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
    if (args_json.empty()) {
        args_ = common::Json::object();
        return;
    }
    args_ = common::Json::parse(args_json.begin(), args_json.end(), nullptr, false);
    if (args_.is_null()) args_ = common::Json::object();
    valid_ = !args_.is_discarded() && args_.is_object();
}

std::string CommandArgs::error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid argument `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<const common::Json*, std::string> CommandArgs::find(std::string_view key) const {
    if (!valid_) return std::unexpected(error(key, "the arguments are not a JSON object"));
    auto it = args_.find(std::string(key));
    if (it == args_.end())
        return std::unexpected(error(key, fmt::format("missing required key {}", key)));
    return &*it;
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(
            error(key, fmt::format("invalid type: {}, expected a string", describe(**value))));
    return (*value)->get<std::string>();
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(
            error(key, fmt::format("invalid type: {}, expected a boolean", describe(**value))));
    return (*value)->get<bool>();
}

std::expected<std::uint64_t, std::string> CommandArgs::in_range(std::string_view key,
                                                                const common::Json& v,
                                                                std::uint64_t max,
                                                                std::string_view type_name) const {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return std::unexpected(
            error(key, fmt::format("invalid value: {}, expected {}", describe(v), type_name)));
    }
    if (v.is_number_integer())  // only negative numbers land here
        return std::unexpected(
            error(key, fmt::format("invalid value: {}, expected {}", describe(v), type_name)));
    return std::unexpected(
        error(key, fmt::format("invalid type: {}, expected {}", describe(v), type_name)));
}

}  // namespace vl::app
