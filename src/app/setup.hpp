#pragma once
// The setup hook: tray icon and menu, close-to-hide of the main window, the shared state of
// the device link and the firmware update, their background work, and AppState.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "runtime/wakeup.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace vl::app {

using ConnectionHandle = runtime::SharedHandle<link::ConnectionStatus>;
using FirmwareHandle = runtime::SharedHandle<firmware::FirmwareStatus>;
using WakeupHandle = std::shared_ptr<runtime::ConnectionWakeup>;

// The background work the hook starts; an empty entry is skipped.
struct BackgroundWork {
    std::function<asio::awaitable<void>(runtime::AppHandle&, ConnectionHandle, WakeupHandle)>
        connection_task;
    // Starts the network watcher and registers its record as managed state; the error text
    // is the watcher's.
    std::function<std::expected<void, std::string>(WakeupHandle, shell::ManagedState&)>
        start_network_watcher;
    std::function<asio::awaitable<void>(runtime::AppHandle&, ConnectionHandle, FirmwareHandle)>
        firmware_watcher;
};

std::expected<void, std::string> setup(shell::Shell& shell, const asio::any_io_executor& runtime,
                                       const BackgroundWork& work);

// The handlers the hook installs.
void on_tray_icon_event(shell::Shell& shell, const shell::TrayEvent& event);
void on_menu_event(shell::ShellHandle& app, std::string_view item_id);
// Close request of the main window: keep it, hide it. Answers true (the close is prevented).
bool on_window_event(shell::Shell& shell, std::string_view label);

}  // namespace vl::app
