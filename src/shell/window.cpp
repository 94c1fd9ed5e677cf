// The shell's windows: a GTK window around one web view per label, its signal handlers, and
// the one road by which a window goes away (its destroy signal, for a close and at shutdown).
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "shell/link_opener.hpp"
#include "shell/log_target.hpp"
#include "shell/page_api.hpp"
#include "shell/page_scheme.hpp"
#include "shell/shell_parts.hpp"

namespace vl::shell {
namespace {

using Window = Shell::Window;

// Every handler connected with a Window as its data casts it back here. The pointer stays valid
// while handlers can run, because on_destroy disconnects them all before the Window is freed.
Window& window_of(gpointer data) {
    return *static_cast<Window*>(data);
}

// Returning TRUE stops GTK from destroying the window, so a close handler that answers true keeps
// it. With no handler, or one that answers false, GTK goes on to destroy the window and on_destroy
// runs.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    Window& window = window_of(data);
    return window.on_close && window.on_close() ? TRUE : FALSE;
}

// A page's window.close() goes through request_close, so it meets the same close handler as the
// title bar's close button.
void on_view_close(WebKitWebView*, gpointer data) {
    request_close(window_of(data));
}

// A drag from the page's title bar needs the press it started with (its button, position and
// time); the page gets the press too.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    // Only a plain press replaces the stored one; the double and triple press events GTK sends
    // after it leave the first press in place. The previous copy is freed first, so at most one is
    // held, and on_destroy frees the last.
    Window& window = window_of(data);
    if (event->type == GDK_BUTTON_PRESS) {
        if (window.last_press) gdk_event_free(window.last_press);
        window.last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    }
    // FALSE lets the press go on to the web view, so the page still receives it.
    return FALSE;
}

// Connected with null data, so it must not call window_of. Only notification requests from the
// program's own pages are granted; every other kind, and any request from another address, is
// denied. TRUE marks the request as answered here.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
        is_app_page(webkit_web_view_get_uri(view))) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// A new browsing context never becomes a web view. One that a page of the program asks for
// with an outside address (window.open; links with a target reach here only for the program's
// own pages, on_decide_policy stops the others) is that address opened once by the
// link-opening service, as a click on a link with target "_blank" is.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    const Window& window = window_of(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Null tells WebKit to make no view. This happens when there is no address, when the address
    // is one of the program's pages, or when the asking view is not on a program page.
    if (!uri || is_app_page(uri) || !is_app_page(webkit_web_view_get_uri(view))) return nullptr;
    // A failure is only logged; either way the page gets no window.
    if (auto opened = open_page_link(*window.impl, window, uri); !opened)
        log::warn(kLogTarget, "window {}: new window for {} not opened: {}", window.label, uri,
                  opened.error());
    return nullptr;
}

// Frames stay on the program's own pages, new windows included; outside links reach the
// desktop only through the link-opening service.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // Responses to loads already allowed keep WebKit's default; only navigation and new-window
    // decisions are checked here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // FALSE leaves the decision to WebKit's default, which lets the load go ahead.
    if (is_app_page(uri)) return FALSE;
    log::warn(kLogTarget, "window {}: navigation to {} refused", window_of(data).label,
              uri ? uri : "");
    // The ignore decision is made here, and TRUE stops WebKit from applying its own default on top
    // of it.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Only logs; the view is not reloaded. Any reason other than a crash is logged as "memory limit".
void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    log::error(kLogTarget, "the web process of window {} ended ({})", window_of(data).label,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
}

// Each window has its own content manager carrying this handler, so data names the window the
// message came from. TRUE tells WebKit the reply will be given, and receive_message is handed the
// reply object for that.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    Window& window = window_of(data);
    receive_message(*window.impl, window, value, reply);
    return TRUE;
}

// The window leaves the shell's records and frees what it holds; GTK then destroys its widgets.
void on_destroy(GtkWidget*, gpointer data) {
    Window& window = window_of(data);
    Shell::Impl& impl = *window.impl;
    auto it = impl.windows.find(window.label);
    // Only the Window the map owns under this label is removed. A destroy for a Window the map no
    // longer holds under its label frees nothing, so a newer window with that label survives.
    if (it == impl.windows.end() || it->second.get() != &window) return;
    // Moved out of the map so the Window stays alive until the end of this function, while its map
    // entry and label go. It is freed when owned leaves scope.
    std::unique_ptr<Window> owned = std::move(it->second);
    impl.windows.erase(it);
    {
        // labels is a second record, read by has_window under this mutex without touching windows;
        // both are kept in step here and in create_window.
        std::lock_guard lock(impl.labels_mutex);
        impl.labels.erase(owned->label);
    }
    // After this, no later signal from the widgets, the view or the content manager can reach the
    // freed Window. The permission handler carries null data and is left connected.
    g_signal_handlers_disconnect_by_data(owned->window, owned.get());
    g_signal_handlers_disconnect_by_data(owned->view, owned.get());
    g_signal_handlers_disconnect_by_data(owned->content, owned.get());
    // Bridge messages still waiting for an answer are settled before the Window is freed.
    reject_unanswered(*owned);
    if (owned->last_press) gdk_event_free(owned->last_press);
    // Drops the reference taken by webkit_user_content_manager_new.
    g_object_unref(owned->content);
}

// The page API in the pages' own world; its relay, which alone reaches the bridge, and the
// link-click script in the bridge's world. Top frames of the program's pages only.
void add_page_scripts(WebKitUserContentManager* content, const std::string& label,
                      bool link_opener) {
    const gchar* allow[] = {"app://localhost/*", nullptr};
    const std::string api = page_api_script(label);
    const std::string relay = bridge_relay_script();
    // The API goes into the page's default world (null world); the relay goes into the bridge
    // world. The c_str pointers stay valid while api and relay live, which covers the loop.
    std::vector<std::pair<const char*, const char*>> scripts = {{api.c_str(), nullptr},
                                                                {relay.c_str(), kBridgeWorld}};
    // The link-click script is added only when the link opener is assembled.
    if (link_opener) scripts.emplace_back(kLinkClickScript, kBridgeWorld);
    for (const auto& [source, world] : scripts) {
        constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source, frames, time, world, allow, nullptr)
                  : webkit_user_script_new(source, frames, time, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The manager holds its own reference to the script once added, so the one from creation
        // is released.
        webkit_user_script_unref(script);
    }
}

// One content manager per window: the bridge signal names no view, its manager does.
WebKitUserContentManager* new_content_manager(Window& window, bool link_opener) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_page_scripts(content, window.label, link_opener);
    const std::string bridge(kBridgeName);
    // Registered in the bridge world, so only scripts in that world can post to the bridge.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge.c_str(),
                                                                           kBridgeWorld);
    // The detailed signal name limits this connection to messages sent to the bridge's handler.
    // &window must outlive the connection; on_destroy disconnects it.
    g_signal_connect(content, ("script-message-with-reply-received::" + bridge).c_str(),
                     G_CALLBACK(on_message), &window);
    return content;
}

// Later views join the first one's web process.
WebKitWebView* new_view(const Shell::Impl& impl, WebKitUserContentManager* content) {
    // Prefers the view of the window labelled "main"; without one, the view the loop visits last
    // is used. With no windows at all, related stays null and the view gets the shell's own web
    // context.
    WebKitWebView* related = nullptr;
    for (const auto& [label, other] : impl.windows) {
        related = other->view;
        if (label == "main") break;
    }
    // A related view takes its web context and process from the related one, so only the first
    // view names impl.web.
    GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, "settings",
                                                    impl.settings, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web,
                                                    "user-content-manager", content, "settings",
                                                    impl.settings, nullptr));
    return WEBKIT_WEB_VIEW(view);
}

// The background shows before the first paint only when the view itself has it.
GtkWidget* new_gtk_window(const WindowConfig& config, WebKitWebView* view) {
    GdkRGBA background{};
    // An unparsable colour falls back to a fixed dark colour; the same value then paints both the
    // view and the window.
    if (!gdk_rgba_parse(&background, config.background.c_str()))
        gdk_rgba_parse(&background, "#060606");
    webkit_web_view_set_background_color(view, &background);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_accept_focus(gtk_window, config.focus);
    if (config.min_size) {
        // Only minimum-size hints are set; the null geometry widget makes them apply to the window
        // itself.
        GdkGeometry hints{};
        hints.min_width = config.min_size->first;
        hints.min_height = config.min_size->second;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    GtkCssProvider* css = gtk_css_provider_new();
    // For the fallback, gdk_rgba_to_string gives "rgb(6,6,6)", so the rule becomes "window {
    // background-color: rgb(6,6,6); }". The string is GLib-allocated, hence g_free.
    char* colour = gdk_rgba_to_string(&background);
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider after adding it.
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    return widget;
}

// Every handler but the permission one carries &window, which is how on_destroy finds and
// disconnects them.
void connect_handlers(Window& window) {
    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), &window);
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
    g_signal_connect(window.view, "close", G_CALLBACK(on_view_close), &window);
    g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_press), &window);
    g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_ended),
                     &window);
}

}  // namespace

// Same rule as on_delete, but the destroy is done here. It runs on_destroy, which frees the
// Window, so callers must not use it afterwards.
void request_close(Window& window) {
    if (window.on_close && window.on_close()) return;
    gtk_widget_destroy(window.window);
}

std::expected<void, std::string> Shell::create_window(const WindowConfig& config) {
    if (config.label.empty()) return std::unexpected("a window needs a label");
    if (impl_->find(config.label))
        return std::unexpected("a window with the label " + config.label + " already exists");
    if (config.url.find("://") != std::string::npos || config.url.starts_with("//"))
        return std::unexpected("windows show only the program's own pages");

    auto window = std::make_unique<Window>();
    // Ids only grow from next_window_id; this code never reuses them.
    window->id = impl_->next_window_id++;
    window->label = config.label;
    window->impl = impl_.get();
    // Order matters: the content manager needs the Window's label and its stable heap address, the
    // view needs the manager, the GTK window needs the view, and the handlers need all three.
    window->content = new_content_manager(*window, impl_->assembly.link_opener);
    window->view = new_view(*impl_, window->content);
    window->window = new_gtk_window(config, window->view);
    connect_handlers(*window);

    webkit_web_view_load_uri(window->view, page_uri(config.url).c_str());
    // The view is always shown and the page always loads; only the top-level waits for visible.
    gtk_widget_show(GTK_WIDGET(window->view));
    if (config.visible) {
        gtk_widget_show(window->window);
        gtk_window_present(GTK_WINDOW(window->window));
    }
    {
        std::lock_guard lock(impl_->labels_mutex);
        impl_->labels.insert(config.label);
    }
    // The Window moves into the map on the heap, so the address given to the signals stays valid.
    impl_->windows.emplace(config.label, std::move(window));
    log::debug(kLogTarget, "window {} created", config.label);
    return {};
}

// Reads only the label set under its mutex, so it can be asked from any thread; the other methods
// use the window map.
bool Shell::has_window(std::string_view label) const {
    std::lock_guard lock(impl_->labels_mutex);
    return impl_->labels.contains(label);
}

bool Shell::show_window(std::string_view label) {
    Window* window = impl_->find(label);
    if (!window) return false;
    gtk_widget_show(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    log::debug(kLogTarget, "window {} shown", label);
    return true;
}

// Shows the first window, in map order, whose title equals title exactly; windows with no title
// are skipped.
bool Shell::show_window_titled(std::string_view title) {
    for (auto& [label, window] : impl_->windows) {
        const char* own = gtk_window_get_title(GTK_WINDOW(window->window));
        if (own && title == own) return show_window(label);
    }
    return false;
}

// nullopt for an unknown label, apart from false for a hidden window.
std::optional<bool> Shell::is_visible(std::string_view label) const {
    Window* window = impl_->find(label);
    if (!window) return std::nullopt;
    return gtk_widget_get_visible(window->window) != FALSE;
}

// Hiding keeps the window, its page and its records; show_window brings it back.
bool Shell::hide_window(std::string_view label) {
    Window* window = impl_->find(label);
    if (!window) return false;
    gtk_widget_hide(window->window);
    log::debug(kLogTarget, "window {} hidden", label);
    return true;
}

bool Shell::focus_window(std::string_view label) {
    Window* window = impl_->find(label);
    if (!window) return false;
    gtk_window_present(GTK_WINDOW(window->window));
    return true;
}

// For an unknown label the handler is dropped. A new handler replaces any earlier one.
void Shell::on_close_requested(std::string_view label, std::function<bool()> handler) {
    if (Window* window = impl_->find(label)) window->on_close = std::move(handler);
}

}  // namespace vl::shell
