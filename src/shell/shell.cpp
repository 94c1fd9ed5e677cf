// The shell's lifetime and its loop: the web context every window shares, the tray, events to
// the pages, and the exit. Windows, the page bridge and the app origin have files of their own.
#include "shell/shell.hpp"

#include <cstdlib>
#include <string>

#include "platform/app_data.hpp"
#include "platform/executable_path.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_api.hpp"
#include "shell/page_scheme.hpp"
#include "shell/process_setup.hpp"
#include "shell/shell_parts.hpp"

namespace vl::shell {

namespace {

// Wraps the caller's pixels without copying, as g_bytes_new_static does, so the image must outlive
// the icon. Rows are four bytes per pixel: a 32-pixel icon has 128-byte rows, 4096 bytes in all.
void set_default_icon(std::span<const unsigned char> rgba, int size) {
    if (rgba.empty()) return;
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

}  // namespace

Shell::Shell(Assembly assembly, Context context) : context_(std::move(context)), impl_(new Impl) {
    impl_->self = this;
    impl_->assembly = std::move(assembly);
}

Shell::~Shell() {
    // Cleared first, so emits and exit requests still queued for the main thread find no shell.
    if (Impl::live == impl_.get()) Impl::live = nullptr;
    // Each window leaves by its destroy handler, as a closed one does.
    while (!impl_->windows.empty())
        gtk_widget_destroy(impl_->windows.begin()->second->window);
    impl_->tray.reset();
    if (impl_->settings) g_object_unref(impl_->settings);
    if (impl_->web) g_object_unref(impl_->web);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// The executable's folder, else the working folder; the error_code overload gives an empty path
// rather than throwing.
std::filesystem::path Shell::resource_dir() const {
    if (auto exe = platform::executable_path()) return exe->parent_path();
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

std::optional<std::filesystem::path> Shell::app_data_dir() const {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    // Each application gets a subfolder named by its identifier; no roaming folder means no data
    // folder.
    return *roaming / context_.identity.identifier;
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(Assembly assembly,
                                                                Context context) {
    // GTK must be ready before any GTK or WebKit object exists.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialize GTK");
    std::unique_ptr<Shell> shell(new Shell(std::move(assembly), std::move(context)));
    Impl& impl = *shell->impl_;
    impl.web = new_web_context(shell->app_data_dir());
    register_app_origin(impl.web, shell->context_);
    impl.settings = new_settings();
    set_default_icon(shell->context_.default_icon_rgba, shell->context_.default_icon_size);
    impl.loop = g_main_loop_new(nullptr, FALSE);
    if (impl.assembly.commands) impl.commands = impl.assembly.commands(*shell, shell->state_);
    // Published last, so queued work reaches only a fully built shell.
    Impl::live = &impl;
    return shell;
}

std::expected<void, std::string> Shell::create_tray(TrayConfig config) {
    auto tray = Tray::create(std::move(config));
    if (!tray) return std::unexpected(tray.error());
    // A failed creation keeps the earlier tray.
    impl_->tray = std::move(*tray);
    return {};
}

std::expected<void, std::string> Shell::emit(std::string_view event, std::string json_payload) {
    // Copies event and payload, since the caller's view may be gone when the main thread runs
    // this; success means queued, not delivered.
    run_on_main([event = std::string(event), payload = std::move(json_payload)]() {
        Impl* impl = Impl::live;
        if (!impl) return;
        const std::string script = event_delivery_script(event, payload);
        for (auto& [label, window] : impl->windows) {
            // Windows outside permitted_labels never get events.
            if (!impl->self->context_.permitted_labels.contains(label)) continue;
            webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
    return {};
}

void Shell::request_exit(int code) {
    run_on_main([code]() {
        Impl* impl = Impl::live;
        if (!impl) return;
        impl->exit_code = code;
        // The flag catches an exit asked before the loop runs, as from the setup hook: a quit sent
        // to a loop not yet running is lost once g_main_loop_run starts.
        impl->exit_requested = true;
        g_main_loop_quit(impl->loop);
    });
}

std::expected<int, std::string> Shell::run() {
    // The first window that fails ends run with its error; windows made before it stay.
    for (const auto& config : context_.windows)
        if (auto created = create_window(config); !created) return std::unexpected(created.error());
    if (impl_->assembly.setup)
        if (auto done = impl_->assembly.setup(*this); !done) return std::unexpected(done.error());
    if (!impl_->exit_requested) g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

bool Shell::pump_until(const std::function<bool()>& done, int timeout_ms) {
    // Microseconds: a 500 ms time-out ends 500000 later. done is tested first, so a condition
    // already met answers true even at a zero time-out.
    const gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // Block in the loop as the real one does; a ticking source bounds each wait.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (g_get_monotonic_time() >= end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // Stops the tick from waking the loop afterwards.
    g_source_remove(tick);
    return ok;
}

}  // namespace vl::shell
