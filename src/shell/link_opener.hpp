#pragma once
// The link-opening service of the pages: which addresses may be opened, and opening one with
// the desktop's default handler.
#include <expected>
#include <string>
#include <string_view>

namespace vl::shell {

// "mailto:", "tel:", "http://" or "https://", a word character, then at least one more
// character (a line feed does not count).
bool link_open_allowed(std::string_view url);

// Opens `url` with the desktop's default handler for its scheme.
std::expected<void, std::string> open_with_default_handler(std::string_view url);

// The page script that turns a click on a link with target "_blank" into an open request; it
// runs in the bridge's script world.
extern const char* const kLinkClickScript;

}  // namespace vl::shell
