/*
 * Hands a URI to GIO's default handler for its scheme, turning a failure into GIO's message, or
 * "unknown error" when GIO gave none.
 */
#include "platform/open_uri.hpp"

#include <gio/gio.h>

namespace vl::platform {

std::expected<void, std::string> open_uri(std::string_view uri) {
    GError* error = nullptr;
    const std::string text(uri);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(std::move(message));
    }
    g_clear_error(&error);
    return {};
}

}  // namespace vl::platform
