#pragma once
// The shell's handle to the running application, as background tasks and commands see it.
// The GTK shell implements it; tests use a recording implementation.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::shell {

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Sends `event` with a JSON payload to every window; safe from any thread.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  std::string json_payload) = 0;
    // The folder the program runs from (its "resources" folder lies inside it).
    virtual std::filesystem::path resource_dir() const = 0;
    // The application's data folder, when the platform has one.
    virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
    virtual bool has_window(std::string_view label) const = 0;
    // Shows the window with `label` and gives it the input focus; false when there is none.
    virtual bool show_window(std::string_view label) = 0;
    // Ends the event loop with `code`; safe from any thread.
    virtual void request_exit(int code) = 0;
};

}  // namespace vl::shell
