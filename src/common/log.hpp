#pragma once
// The process-wide logger. A call below the global maximum level costs one comparison.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterVariable = "VELMORANDI_LOG";
inline constexpr const char* kStyleVariable = "VELMORANDI_LOG_STYLE";

// Where finished records go; the default writes each line to standard error.
using Sink = std::function<void(std::string_view record)>;

struct Config {
    std::optional<std::string> filter;  // directive list; none or empty: errors only
    std::optional<std::string> style;   // "always", "never", anything else: automatic
    Sink sink;                          // empty: standard error
    bool sink_is_terminal = false;      // what the automatic style assumes for a custom sink
};

// Replaces the configuration (tests call it repeatedly; the program once at start).
void configure(Config config);
// Reads the two environment variables.
void configure_from_env();

namespace detail {
extern std::atomic<std::uint8_t> max_level;
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool level_enabled(Level level) {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
    if (!level_enabled(level) || !detail::enabled(level, target)) return;
    detail::write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// log::error(target, format, args...) and the other levels: write() at a fixed level.
template <Level level>
struct LevelWriter {
    template <class... Args>
    void operator()(std::string_view target, fmt::format_string<Args...> format,
                    Args&&... args) const {
        write(level, target, format, std::forward<Args>(args)...);
    }
};
inline constexpr LevelWriter<Level::Error> error{};
inline constexpr LevelWriter<Level::Warn> warn{};
inline constexpr LevelWriter<Level::Info> info{};
inline constexpr LevelWriter<Level::Debug> debug{};
inline constexpr LevelWriter<Level::Trace> trace{};

}  // namespace vl::log
