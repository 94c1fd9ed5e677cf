#pragma once
// The program's own origin, app://localhost: its pages served from the embedded table with
// their Content-Security-Policy, and the checks that keep windows and the bridge on it.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vl::shell {

inline constexpr std::string_view kOrigin = "app://localhost";

// The address of a page of the table ("index.html", "/index.html").
std::string page_uri(std::string_view url);

// True for addresses on the program's own origin.
bool is_app_page(const char* uri);

// Serves `context`'s pages under the app scheme of `web`, as a secure origin whose pages may
// show notifications. `context` must outlive `web`.
void register_app_origin(WebKitWebContext* web, const Context& context);

}  // namespace vl::shell
