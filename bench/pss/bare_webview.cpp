// The yardstick of the memory, idle and launch comparisons: one bare GTK window with one WebKit
// view showing an empty page served from the same custom scheme, with the same
// hardware-acceleration policy.
//   pss-bare-webview              shown at once
//   pss-bare-webview --at-load    shown when the page has loaded, as the program's window is
//   pss-bare-webview --hidden     shown when the page has loaded, hidden once mapped
// After either, --program-settings sets the process, allocator, web context and web view up as
// the program does (its own code, so the two cannot drift apart), data kept under
// $XDG_DATA_HOME/pss-bare-webview.
// SIGUSR1 shows or hides the window, as a click on the program's tray icon does. Each map and
// unmap of the window prints a line ("mapped", "unmapped") on standard output.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "shell/process_setup.hpp"

namespace {

enum class Mode { Shown, AtLoad, Hidden };

void serve(WebKitURISchemeRequest* request, gpointer) {
    static const char page[] =
        "<!DOCTYPE html><html><head><title>bare</title></head><body></body></html>";
    GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
    webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
    g_object_unref(stream);
}

void show(GtkWidget* window) {
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED) show(GTK_WIDGET(window));
}

gboolean report(GtkWidget*, GdkEvent* event, gpointer) {
    std::puts(event->type == GDK_MAP ? "mapped" : "unmapped");
    std::fflush(stdout);
    return FALSE;
}

gboolean hide_once_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(hide_once_mapped),
                                         nullptr);
    return FALSE;
}

gboolean toggle(gpointer window) {
    if (gtk_widget_get_visible(GTK_WIDGET(window)))
        gtk_widget_hide(GTK_WIDGET(window));
    else
        show(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    Mode mode = Mode::Shown;
    bool program_settings = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--at-load") mode = Mode::AtLoad;
        if (arg == "--hidden") mode = Mode::Hidden;
        if (arg == "--program-settings") program_settings = true;
    }
    if (program_settings) vl::shell::prepare_process_environment();  // as the program's main does
    gtk_init(&argc, &argv);

    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    if (program_settings) {
        context = vl::shell::new_web_context(std::filesystem::path(g_get_user_data_dir()) /
                                             "pss-bare-webview");
        settings = vl::shell::new_settings();
    } else {
        context = webkit_web_context_new();
        settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 340);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(report), nullptr);
    g_signal_connect(window, "unmap-event", G_CALLBACK(report), nullptr);
    g_unix_signal_add(SIGUSR1, toggle, window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_widget_show(view);
    if (mode == Mode::Shown) {
        show(window);
    } else {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
        if (mode == Mode::Hidden)
            g_signal_connect(window, "map-event", G_CALLBACK(hide_once_mapped), nullptr);
    }
    gtk_main();
    return 0;
}
