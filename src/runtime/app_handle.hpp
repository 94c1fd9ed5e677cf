#pragma once
// The running application as background tasks see it: events to the pages and the program's
// folders. The desktop shell implements it (with its window operations on top); tests use a
// recording implementation.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::runtime {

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
};

}  // namespace vl::runtime
