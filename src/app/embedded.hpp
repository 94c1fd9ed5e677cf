#pragma once
// The page files and the default window icon compiled into the program (generated at build
// time from ui/ and icons/).
#include <span>

#include "shell/pages.hpp"

namespace vl::app {

std::span<const shell::PageAsset> embedded_pages();
// 256 x 256 pixels, 8-bit RGBA, rows top to bottom.
std::span<const unsigned char> default_window_icon_rgba();

}  // namespace vl::app
