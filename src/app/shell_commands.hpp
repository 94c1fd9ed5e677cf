#pragma once
// The four commands that run on the main thread inside the dispatcher.
#include <functional>
#include <string>

#include "shell/command.hpp"
#include "shell/shell_handle.hpp"

namespace vl::app {

using UriOpener = std::function<bool(const std::string&)>;

// "Only HTTP/HTTPS URLs are allowed" unless `url` begins exactly with http:// or https://;
// "Failed to open URL" when no handler took it.
shell::CommandAnswer open_url(const std::string& url, const UriOpener& opener);
shell::CommandAnswer show_window(shell::ShellHandle& app);
shell::CommandAnswer get_startup_enabled();
shell::CommandAnswer set_startup_enabled(bool enabled);

}  // namespace vl::app
