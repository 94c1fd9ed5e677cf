#pragma once
// The desktop shell: GTK windows holding WebKit views of the embedded pages, the page bridge,
// events to the pages, the tray icon and the event loop. Everything but emit, request_exit and
// the folder queries runs on the main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/managed_state.hpp"
#include "shell/pages.hpp"
#include "shell/shell_handle.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"

namespace vl::shell {

struct WindowConfig {
    std::string label;
    std::string url;  // a page of the embedded files, relative to the origin ("index.html")
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool decorations = false;
    std::string background = "#060606";
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
};

// What start-up builds once and hands to the shell.
struct Context {
    Identity identity;
    std::vector<WindowConfig> windows;  // created at start, before the setup hook
    PageTable pages;
    std::string base_policy;
    std::set<std::string> permitted_labels;  // windows whose pages may use the shell operations
    std::span<const unsigned char> default_icon_rgba;  // square, 8-bit RGBA
    int default_icon_size = 0;
};

class Shell;
using SetupHook = std::function<std::expected<void, std::string>(Shell&)>;
using CommandHandlerFactory = std::function<CommandHandler(ShellHandle&, ManagedState&)>;

// The pieces start-up assembles before the shell is built.
struct Assembly {
    bool link_opener = true;  // the click script and the pages' open operation
    // How an allowed address is opened; null: the desktop's default handler.
    std::function<std::expected<void, std::string>(std::string_view url)> open_link;
    std::shared_ptr<Updater> updater;  // null: every check answers "no update"
    CommandHandlerFactory commands;    // null: every command is "not found"
    SetupHook setup;
};

class Shell final : public ShellHandle {
  public:
    // Initialises GTK and WebKit; fails when there is no display.
    static std::expected<std::unique_ptr<Shell>, std::string> build(Assembly assembly,
                                                                    Context context);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the configured windows, runs the setup hook, then serves events until an exit
    // is requested; answers the exit code, or the setup hook's failure.
    std::expected<int, std::string> run();

    // ShellHandle
    std::expected<void, std::string> emit(std::string_view event,
                                          std::string json_payload) override;
    std::filesystem::path resource_dir() const override;
    std::optional<std::filesystem::path> app_data_dir() const override;
    bool has_window(std::string_view label) const override;
    bool show_window(std::string_view label) override;
    void request_exit(int code) override;

    ManagedState& state() { return state_; }
    const Context& context() const { return context_; }

    std::expected<void, std::string> create_window(const WindowConfig& config);
    std::expected<void, std::string> create_tray(TrayConfig config);
    // The handler answers true to keep the window open.
    void on_close_requested(std::string_view label, std::function<bool()> handler);
    std::optional<bool> is_visible(std::string_view label) const;
    bool hide_window(std::string_view label);
    bool focus_window(std::string_view label);
    // Shows and raises the window whose title is exactly `title`; false when there is none.
    bool show_window_titled(std::string_view title);

    // Runs the event loop's pending work until `done` or the time-out (tests and benches).
    bool pump_until(const std::function<bool()>& done, int timeout_ms);

    struct Window;
    struct Impl;

  private:
    Shell(Assembly assembly, Context context);

    Context context_;
    ManagedState state_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl::shell
