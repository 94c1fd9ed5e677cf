/*
 * Implements four window and autostart commands, each answering a JSON text: "null" on success,
 * "true" or "false" for the autostart query, or an error text.
 */
#include "app/shell_commands.hpp"

#include "platform/autostart.hpp"

namespace vl::app {

shell::CommandAnswer open_url(const std::string& url, const UriOpener& opener) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(std::string("Only HTTP/HTTPS URLs are allowed"));
    if (!opener(url)) return std::unexpected(std::string("Failed to open URL"));
    return "null";
}

shell::CommandAnswer show_window(shell::ShellHandle& app) {
    app.show_window("main");  // no window, or a failed show or focus, is not reported
    return "null";
}

shell::CommandAnswer get_startup_enabled() {
    return platform::autostart_enabled() ? "true" : "false";
}

shell::CommandAnswer set_startup_enabled(bool enabled) {
    auto done = platform::set_autostart_enabled(enabled);
    if (!done) return std::unexpected(done.error());
    return "null";
}

}  // namespace vl::app
