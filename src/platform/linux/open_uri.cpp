#include "platform/open_uri.hpp"

#include <gio/gio.h>

namespace vl::platform {

bool open_uri_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace vl::platform
