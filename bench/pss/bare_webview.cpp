// The yardstick of the memory comparison: one bare GTK window with one WebKit view showing an
// empty page served from the same custom scheme, with the same hardware-acceleration policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    static const char page[] =
        "<!DOCTYPE html><html><head><title>bare</title></head><body></body></html>";
    GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
    webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 340);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
