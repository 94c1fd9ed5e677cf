#pragma once
// The command dispatcher: the fourteen page commands by exact name. Four run on the main
// thread; the others become detached tasks on the async runtime that answer when done.
#include <asio/any_io_executor.hpp>

#include "app/shell_commands.hpp"
#include "shell/command.hpp"
#include "shell/managed_state.hpp"
#include "shell/shell_handle.hpp"

namespace vl::app {

struct DispatcherOptions {
    UriOpener open_uri;  // empty: the desktop's default handler
    // Start the driver check's tool probe now, for the page's first check to take.
    bool early_driver_probe = false;
};

// `app` and `state` must outlive the handler.
shell::CommandHandler make_dispatcher(shell::ShellHandle& app, shell::ManagedState& state,
                                      asio::any_io_executor executor,
                                      DispatcherOptions options = {});

}  // namespace vl::app
