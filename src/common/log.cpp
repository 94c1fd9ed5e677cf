/*
 * Keeps one process-wide configuration behind a mutex: directives (each a level alone, or a target
 * prefix with a level), a sink and a colour flag. configure parses the filter text into directives
 * and publishes the highest level they allow in detail::max_level, which the header's inline check
 * reads without locking. A record that passes that check is tested again by enabled, which picks
 * the directive for its target. It is then formatted by write as one line with a UTC stamp, level
 * and target. Until configure runs, only errors pass.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace vl::log {
namespace detail {
// Starts at Error to match the default directive in State, so errors get through before configure
// is called.
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Error)};
}

namespace {

struct Directive {
    std::optional<std::string> target;  // none: a level alone
    Level level;
};

struct State {
    std::mutex mutex;
    std::vector<Directive> directives{{std::nullopt, Level::Error}};
    Sink sink;
    bool colour = false;
};

State& state() {
    static State* s = new State;  // never destroyed: records may be written during exit
    return *s;
}

// Case-insensitive: "warn", "Warn" and "WARN" all give Warn, and any other word is no level.
std::optional<Level> parse_level(std::string_view text) {
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "OFF") return Level::Off;
    if (upper == "ERROR") return Level::Error;
    if (upper == "WARN") return Level::Warn;
    if (upper == "INFO") return Level::Info;
    if (upper == "DEBUG") return Level::Debug;
    if (upper == "TRACE") return Level::Trace;
    return std::nullopt;
}

// Example: " debug , net=warn, usb, x=loud, a=b=c" gives {none, Debug}, {"net", Warn} and {"usb",
// Trace}. A bare word that is no level becomes a target allowing everything. An entry with an
// unknown level, an empty name or a second "=" is dropped.
std::vector<Directive> parse_filter(std::string_view spec) {
    std::vector<Directive> out;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = spec.substr(0, comma);
        // Splits at commas; an empty piece from ",," or a trailing comma is skipped after
        // trimming.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.remove_suffix(1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part))
                out.push_back({std::nullopt, *level});
            else
                out.push_back({std::string(part), Level::Trace});
            continue;
        }
        std::string_view name = part.substr(0, eq);
        std::string_view level_text = part.substr(eq + 1);
        if (name.empty() || level_text.find('=') != std::string_view::npos) continue;
        if (auto level = parse_level(level_text)) out.push_back({std::string(name), *level});
    }
    return out;
}

// The directive with the longest target that begins `target` decides; a level alone is the
// fallback; nothing matching means the record is dropped.
std::optional<Level> level_for(const std::vector<Directive>& directives, std::string_view target) {
    const Directive* by_target = nullptr;
    std::size_t by_target_length = 0;
    const Directive* fallback = nullptr;
    for (const auto& d : directives) {
        if (!d.target) {
            fallback = &d;
        } else if (target.starts_with(*d.target) &&
                   (!by_target || by_target_length <= d.target->size())) {
            by_target = &d;
            by_target_length = d.target->size();
        }
    }
    if (by_target) return by_target->level;
    if (fallback) return fallback->level;
    return std::nullopt;
}

struct LevelLook {
    const char* name;
    const char* colour;
};

LevelLook level_look(Level level) {
    switch (level) {
        case Level::Error:
            return {"ERROR", "\x1b[31m"};
        case Level::Warn:
            return {"WARN ", "\x1b[33m"};
        case Level::Info:
            return {"INFO ", "\x1b[32m"};
        case Level::Debug:
            return {"DEBUG", "\x1b[34m"};
        case Level::Trace:
            return {"TRACE", "\x1b[36m"};
        case Level::Off:
            break;
    }
    // Off and any other value fall through to a colourless label of the same five-character width.
    return {"OFF  ", ""};
}

// Automatic colour needs standard error to be a terminal and TERM set to something other than
// "dumb"; an unset TERM means no colour.
bool terminal_supports_colour() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term && std::string_view(term) != "dumb";
}

}  // namespace

void configure(Config config) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces every directive; an empty or wholly invalid filter leaves the errors-only default.
    s.directives = config.filter ? parse_filter(*config.filter) : std::vector<Directive>{};
    if (s.directives.empty()) s.directives = {{std::nullopt, Level::Error}};
    // max_level becomes the highest level any directive allows: "warn,net=debug" stores Debug, so
    // a Debug call passes the lock-free check and enabled then decides per target. A filter of
    // only "off" stores 0, and every real level fails the inline check.
    Level max = Level::Off;
    for (const auto& d : s.directives)
        if (d.level > max) max = d.level;
    detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
    // For a custom sink the caller states whether it is a terminal; otherwise standard error is
    // probed.
    bool terminal = config.sink ? config.sink_is_terminal : terminal_supports_colour();
    if (config.style && *config.style == "always")
        s.colour = true;
    else if (config.style && *config.style == "never")
        s.colour = false;
    else
        s.colour = terminal;
    s.sink = std::move(config.sink);
}

void configure_from_env() {
    Config config;
    if (const char* f = std::getenv(kFilterVariable)) config.filter = f;
    if (const char* s = std::getenv(kStyleVariable)) config.style = s;
    configure(std::move(config));
}

namespace detail {

// Runs under the mutex for each record that passed the inline check. The record's target picks a
// directive, and the record passes when its level is no higher than that directive's; no matching
// directive drops it.
bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto allowed = level_for(s.directives, target);
    return allowed && level <= *allowed && level != Level::Off;
}

void write(Level level, std::string_view target, std::string_view message) {
    // Second resolution, UTC, taken before the lock is held.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::string line;
    line.reserve(message.size() + target.size() + 40);
    // Layout is "[stamp LEVEL target] message". With colour, the brackets are dimmed and the level
    // name is coloured, and names are padded to five characters so messages line up.
    if (s.colour)
        line += "\x1b[2m[\x1b[0m";
    else
        line += '[';
    line += stamp;
    line += ' ';
    const LevelLook look = level_look(level);
    if (s.colour) line += look.colour;
    line += look.name;
    if (s.colour) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += s.colour ? "\x1b[2m]\x1b[0m " : "] ";
    // Each newline inside the message is followed by four spaces, so continuation lines stay
    // indented under the record.
    for (char c : message) {
        line += c;
        if (c == '\n') line += "    ";
    }
    line += '\n';
    // The sink receives the whole line including its final newline, still under the mutex, so
    // calls to it from write do not overlap. Standard error is flushed after each record.
    if (s.sink) {
        s.sink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace detail
}  // namespace vl::log
