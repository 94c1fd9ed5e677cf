/*
 * Holds one command's JSON argument text and hands out typed values by key, reporting each failure
 * as a message that names the key and the command. The constructor parses once and records whether
 * the result is an object. find checks that flag before any lookup. string and boolean add a type
 * check on top of find, and in_range checks an unsigned integer against a maximum.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

namespace vl::app {
namespace {

// Page arguments say "a map", "a sequence" and write 3.0 as `3`.
constexpr common::JsonWording kWording{.article = true, .shortest_float = true};

}  // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
    // Empty text means no arguments. Treating it as an empty object makes a lookup report a
    // missing key rather than a non-object.
    if (args_json.empty()) {
        args_ = common::Json::object();
        return;
    }
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    args_ = common::Json::parse(args_json.begin(), args_json.end(), nullptr, false);
    // The literal `null` also counts as no arguments.
    if (args_.is_null()) args_ = common::Json::object();
    // Any other non-object, such as an array, a number or a string, makes every later lookup fail.
    valid_ = !args_.is_discarded() && args_.is_object();
}

std::string CommandArgs::error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid argument `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<const common::Json*, std::string> CommandArgs::find(std::string_view key) const {
    // For example, arguments "[1]" and key busid in command ping give "invalid argument `busid`
    // for command `ping`: the arguments are not a JSON object".
    if (!valid_) return std::unexpected(error(key, "the arguments are not a JSON object"));
    auto it = args_.find(std::string(key));
    if (it == args_.end())
        return std::unexpected(error(key, fmt::format("missing required key {}", key)));
    // The pointer refers into args_, so it stays usable only while this object lives.
    return &*it;
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(
            error(key, common::json_invalid_type(**value, "a string", kWording)));
    return (*value)->get<std::string>();
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(
            error(key, common::json_invalid_type(**value, "a boolean", kWording)));
    return (*value)->get<bool>();
}

std::expected<std::uint64_t, std::string> CommandArgs::in_range(std::string_view key,
                                                                const common::Json& v,
                                                                std::uint64_t max,
                                                                std::string_view type_name) const {
    // With a max of 255: 200 returns 200. Both 300 and -1 are integers, so each fails with
    // "invalid value". Values such as 2.5 or "3" fail with an invalid type.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    // A negative or too large integer has the right type and a wrong value.
    if (v.is_number_integer())
        return std::unexpected(
            error(key, fmt::format("invalid value: {}, expected {}",
                                   common::describe_json_value(v, kWording), type_name)));
    return std::unexpected(error(key, common::json_invalid_type(v, type_name, kWording)));
}

}  // namespace vl::app
