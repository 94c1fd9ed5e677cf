#pragma once
// The built-in context: configuration, embedded pages, policy, permissions and window icon.
#include "shell/shell.hpp"

namespace vl::app {

shell::Context build_context();

}  // namespace vl::app
