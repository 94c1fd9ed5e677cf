#pragma once
// What the shell's files share behind Shell: its windows, their unanswered bridge calls and
// the shell's own state. Main thread only, except the labels (under their lock).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace vl::shell {

struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
};

struct Shell::Window {
    std::uint64_t id = 0;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GdkEvent* last_press = nullptr;
    std::function<bool()> on_close;
    std::unordered_map<std::uint64_t, PendingReply> pending;
    Shell::Impl* impl = nullptr;
};

struct Shell::Impl {
    // The one live shell; bridge answers and events look it up on the main thread, so work
    // queued for a shell that is gone finds nothing.
    inline static Impl* live = nullptr;

    Shell* self = nullptr;
    Assembly assembly;
    WebKitWebContext* web = nullptr;
    WebKitSettings* settings = nullptr;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool exit_requested = false;
    std::uint64_t next_window_id = 1;
    std::uint64_t next_call_id = 1;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    CommandHandler commands;
    std::unique_ptr<Tray> tray;
    // Window labels for has_window, which any thread may ask.
    mutable std::mutex labels_mutex;
    std::set<std::string, std::less<>> labels;

    Window* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Window* find_id(std::uint64_t id) const {
        for (const auto& [label, window] : windows)
            if (window->id == id) return window.get();
        return nullptr;
    }
};

// window.cpp
// The system's close, the close operation and a page's window.close() all take this road: the
// close handler may keep the window, else it is destroyed.
void request_close(Shell::Window& window);

// bridge.cpp
// One message of a page; answered now or later, on the main thread.
void receive_message(Shell::Impl& impl, Shell::Window& window, JSCValue* value,
                     WebKitScriptMessageReply* reply);
// Rejects the window's unanswered calls with "window closed".
void reject_unanswered(Shell::Window& window);
// The link-opening service's open, for the pages of a permitted window: an address the
// service's rule allows, opened by the assembly's opener (by default the desktop's handler).
std::expected<void, std::string> open_page_link(const Shell::Impl& impl,
                                                const Shell::Window& window, std::string_view url);

}  // namespace vl::shell
