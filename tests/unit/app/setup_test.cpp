/*
 * Tests app::setup inside a real shell on a private X display. The setup hook registers AppState,
 * starts the background work on a worker pool, and wires the tray, window and menu handlers. The
 * BackgroundWork lambdas only record, in a shared Seen, the handles they receive, so after the
 * shell's loop ends the test can compare them with the registered AppState. Tray and window events
 * are driven on the main thread, the main window's visibility is recorded after each one, and Quit
 * ends the loop with code 0. A second test shows that an empty default icon fails the hook and
 * leaves no AppState registered.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../shell/shell_fixture.hpp"
#include "common/log.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/main_thread.hpp"
#include "watchdog.hpp"

using vl::app::AppState;
using vl::shell::TrayEvent;

namespace {

// Shared by the test thread, the pool threads running the tasks and the log sink, and touched only
// under mutex; changed wakes the test once a task has recorded its handles.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    vl::app::ConnectionHandle task_connection;
    vl::app::WakeupHandle task_wakeup, watcher_wakeup;
    vl::app::ConnectionHandle firmware_connection;
    vl::app::FirmwareHandle firmware_status;
    std::vector<std::string> order;
    std::vector<std::string> logs;
};

vl::shell::Context context_with_main() {
    // Static, so the pages and the icon outlive every shell built from this context.
    static const vl::test::TestPages pages = [] {
        vl::test::TestPages p;
        p.add("/index.html", "<!DOCTYPE html><title>m</title>");
        return p;
    }();
    // A 16×16 RGBA icon: 4 bytes per pixel, all 0x80.
    static const std::vector<unsigned char> icon(16 * 16 * 4, 0x80);
    auto context = vl::test::test_context(pages);
    context.windows.push_back(vl::test::test_window("main", "index.html"));
    context.windows.back().title = "Velmorandi Link";
    context.default_icon_rgba = icon;
    context.default_icon_size = 16;
    return context;
}

}  // namespace

TEST(Setup, RegistersAppStateStartsTheWorkAndQuitEndsWithZero) {
    vl::test::Watchdog watchdog;
    watchdog.step("the private X server to start");
    vl::test::use_private_display();
    vl::test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto seen = std::make_shared<Seen>();
    // Only warnings pass, unstyled, and every record goes to seen->logs, so the test can require
    // exactly one warning.
    vl::log::configure({.filter = std::string("warn"),
                        .style = std::string("never"),
                        .sink = [seen](std::string_view record) {
                            std::lock_guard lock(seen->mutex);
                            seen->logs.emplace_back(record);
                        }});

    // Two worker threads run the background tasks that setup starts.
    vl::runtime::WorkerPool pool(2);
    vl::app::BackgroundWork work;
    work.connection_task = [seen](vl::runtime::AppHandle&, vl::app::ConnectionHandle status,
                                  vl::app::WakeupHandle wakeup) -> asio::awaitable<void> {
        std::lock_guard lock(seen->mutex);
        seen->task_connection = status;
        seen->task_wakeup = wakeup;
        seen->changed.notify_all();
        co_return;
    };
    // Starting the network watcher returns an error; the end of the test shows setup logs it as a
    // warning and still completes.
    work.start_network_watcher = [seen](
                                     vl::app::WakeupHandle wakeup,
                                     vl::shell::ManagedState&) -> std::expected<void, std::string> {
        std::lock_guard lock(seen->mutex);
        seen->watcher_wakeup = wakeup;
        return std::unexpected(std::string("NotifyIpInterfaceChange failed: 5"));
    };
    work.firmware_watcher = [seen](vl::runtime::AppHandle&, vl::app::ConnectionHandle connection,
                                   vl::app::FirmwareHandle firmware) -> asio::awaitable<void> {
        std::lock_guard lock(seen->mutex);
        seen->firmware_connection = connection;
        seen->firmware_status = firmware;
        seen->changed.notify_all();
        co_return;
    };

    std::vector<std::string> visibility;
    vl::shell::Assembly assembly;
    assembly.setup = [&](vl::shell::Shell& shell) -> std::expected<void, std::string> {
        watchdog.step("the setup hook (tray, close handler, background work)");
        // Any failure from setup becomes the hook's failure.
        auto done = vl::app::setup(shell, pool.executor(), work);
        if (!done) return done;
        // Drive the handlers on the main thread, then quit through the menu.
        vl::shell::run_on_main([&shell, &visibility, &watchdog] {
            watchdog.step("the tray and window handlers");
            auto look = [&] {
                visibility.push_back(shell.is_visible("main").value() ? "shown" : "hidden");
            };
            // Expected trace: hidden at start; left-down keeps it hidden; left-up shows it; a
            // right-click and a double-click change nothing; another left-up hides it; after
            // show_window, the close request leaves it hidden.
            look();
            vl::app::on_tray_icon_event(
                shell, {TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Down});
            look();
            vl::app::on_tray_icon_event(
                shell, {TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Up});
            look();
            vl::app::on_tray_icon_event(
                shell, {TrayEvent::Kind::Click, TrayEvent::Button::Right, TrayEvent::State::Up});
            vl::app::on_tray_icon_event(shell, {TrayEvent::Kind::DoubleClick,
                                                TrayEvent::Button::Left, TrayEvent::State::Up});
            look();
            vl::app::on_tray_icon_event(
                shell, {TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Up});
            look();
            shell.show_window("main");
            EXPECT_TRUE(vl::app::on_window_event(shell, "main"));  // the close request
            look();
            // An id other than quit is sent first; only quit is expected to end the loop.
            vl::app::on_menu_event(shell, "other");
            watchdog.step("the event loop to end after Quit");
            vl::app::on_menu_event(shell, "quit");
        });
        return {};
    };
    watchdog.step("the shell to be built (GTK and WebKit)");
    auto shell = vl::shell::Shell::build(std::move(assembly), context_with_main());
    ASSERT_TRUE(shell) << shell.error();
    watchdog.step("the main window to be created");
    auto code = (*shell)->run();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(visibility,
              (std::vector<std::string>{"hidden", "hidden", "shown", "shown", "hidden", "hidden"}));

    auto state = (*shell)->state().get<AppState>();
    ASSERT_TRUE(state);
    const auto status = state->connection_status->get();
    EXPECT_EQ(status.state, vl::link::ConnectionState::Disconnected);
    EXPECT_EQ(status.host, "192.168.8.1");
    EXPECT_TRUE(status.devices.empty());
    EXPECT_EQ(state->firmware_status->get(), vl::firmware::FirmwareStatus{});

    // The tasks run on the pool's threads, not ordered with the loop's end.
    watchdog.step("the connection task and the firmware watcher to run on the worker pool");
    {
        std::unique_lock lock(seen->mutex);
        // The tasks may finish after the loop, so the test waits until both have recorded their
        // handles.
        seen->changed.wait(lock, [&] { return seen->task_connection && seen->firmware_status; });
    }
    watchdog.step("the worker pool to stop");
    // The pool is stopped before the shell is reset, so no task is still running when the window
    // and tray go.
    pool.stop();
    watchdog.step("the shell to close its window and tray");
    shell->reset();
    std::lock_guard lock(seen->mutex);
    // The handles the tasks received compare equal to those in AppState, and the connection task
    // and the network watcher got the same wakeup handle.
    EXPECT_EQ(seen->task_connection, state->connection_status);
    EXPECT_EQ(seen->firmware_connection, state->connection_status);
    EXPECT_EQ(seen->firmware_status, state->firmware_status);
    ASSERT_TRUE(seen->task_wakeup);
    EXPECT_EQ(seen->task_wakeup, seen->watcher_wakeup);
    // The only record that passed the warn filter is the network watcher's failure, named with its
    // error text.
    ASSERT_EQ(seen->logs.size(), 1u);
    EXPECT_NE(seen->logs[0].find("WARN"), std::string::npos) << seen->logs[0];
    EXPECT_NE(seen->logs[0].find("velmorandi_link"), std::string::npos);
    EXPECT_NE(
        seen->logs[0].find("Failed to start network watcher: NotifyIpInterfaceChange failed: 5"),
        std::string::npos);
}

TEST(Setup, AMissingWindowIconFailsTheHook) {
    vl::test::Watchdog watchdog;
    watchdog.step("the private X server to start");
    vl::test::use_private_display();
    vl::test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    vl::runtime::WorkerPool pool(1);
    vl::shell::Assembly assembly;
    assembly.setup = [&](vl::shell::Shell& shell) {
        watchdog.step("the setup hook to fail");
        // Runs setup with an empty BackgroundWork; the empty icon below makes it fail.
        return vl::app::setup(shell, pool.executor(), {});
    };
    auto context = context_with_main();
    // With no icon bytes, run() returns the hook's asset error and no AppState is registered.
    context.default_icon_rgba = {};
    watchdog.step("the shell to be built (GTK and WebKit)");
    auto shell = vl::shell::Shell::build(std::move(assembly), std::move(context));
    ASSERT_TRUE(shell);
    watchdog.step("the main window to be created");
    auto code = (*shell)->run();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), "asset not found: default window icon");
    EXPECT_FALSE((*shell)->state().get<AppState>());
}
