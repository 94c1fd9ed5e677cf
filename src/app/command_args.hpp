#pragma once
// Decoding of page arguments. The first argument that fails ends the call with a text that
// names the key and the command and says what was wrong.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl::app {

class CommandArgs {
  public:
    // `args_json` is the arguments object as the page sent it; an empty text means none.
    CommandArgs(std::string_view command, std::string_view args_json);

    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    template <class T>
    std::expected<T, std::string> unsigned_integer(std::string_view key) const;
    // Absent or null is none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional_unsigned(std::string_view key) const;

  private:
    std::string error(std::string_view key, std::string_view reason) const;
    std::expected<const common::Json*, std::string> find(std::string_view key) const;
    std::expected<std::uint64_t, std::string> in_range(std::string_view key, const common::Json& v,
                                                       std::uint64_t max,
                                                       std::string_view type_name) const;

    std::string command_;
    common::Json args_;
    bool valid_ = true;
};

template <class T>
std::expected<T, std::string> CommandArgs::unsigned_integer(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    constexpr std::string_view name = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    auto n = in_range(key, **value, static_cast<std::uint64_t>(static_cast<T>(-1)), name);
    if (!n) return std::unexpected(n.error());
    return static_cast<T>(*n);
}

template <class T>
std::expected<std::optional<T>, std::string> CommandArgs::optional_unsigned(
    std::string_view key) const {
    if (valid_ && args_.is_object()) {
        auto it = args_.find(std::string(key));
        if (it == args_.end() || it->is_null()) return std::optional<T>{};
    }
    auto value = unsigned_integer<T>(key);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(*value);
}

}  // namespace vl::app
