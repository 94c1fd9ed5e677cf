#pragma once
// The command dispatcher: the shell hands it every page call.
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/managed_state.hpp"

namespace vl::app {

shell::CommandHandler make_dispatcher(shell::AppHandle& app, shell::ManagedState& state);

}  // namespace vl::app
