#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/csp.hpp"
#include "shell/link_opener.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_api.hpp"
#include "shell/tray.hpp"

namespace vl::shell {

void prepare_process_environment() {
    setenv("JSC_useJIT", "0", /*overwrite=*/0);
    // One marker thread per core wakes on every collection of a heap of a few megabytes.
    setenv("JSC_numberOfGCMarkers", "1", /*overwrite=*/0);
}
namespace {

constexpr std::string_view kLogTarget = "velmorandi_link::shell";
constexpr std::string_view kOrigin = "app://localhost";
constexpr const char* kScheme = "app";

// The one live shell; bridge answers and events look it up on the main thread, so work
// queued for a shell that is gone finds nothing.
Shell* g_live_shell = nullptr;

using common::Json;

std::string page_uri(std::string_view url) {
    std::string_view rest = url;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    return std::string(kOrigin) + "/" + std::string(rest);
}

bool is_app_page(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

}  // namespace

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
    Shell* shell = nullptr;
    Shell::Impl* impl = nullptr;
};

struct Shell::Impl {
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

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Shell* self = nullptr;

    void answer(std::uint64_t window_id, std::uint64_t call_id, const CommandAnswer& answer);
    void receive(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void window_destroyed(Window& window);
    static Impl* live() { return g_live_shell ? g_live_shell->impl_.get() : nullptr; }

    Window* find_id(std::uint64_t id) {
        for (auto& [label, window] : windows)
            if (window->id == id) return window.get();
        return nullptr;
    }
};

namespace {

// ---- answers to the pages ---------------------------------------------------------------

void finish(Shell::Window& window, std::uint64_t call_id, const CommandAnswer& answer) {
    auto it = window.pending.find(call_id);
    if (it == window.pending.end()) return;
    PendingReply pending = it->second;
    window.pending.erase(it);
    if (answer) {
        // The page parses the text; an answer that is not JSON rejects there.
        JSCValue* value = jsc_value_new_string(pending.js, answer->c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending.reply, answer.error().c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
}

// Answers on the main thread, whichever thread calls; finds nothing once the window is gone.
void answer_later(std::uint64_t window_id, std::uint64_t call_id, CommandAnswer answer) {
    run_on_main([window_id, call_id, answer = std::move(answer)]() {
        if (auto* impl = Shell::Impl::live()) impl->answer(window_id, call_id, answer);
    });
}

// Rejects the call if the command handler drops it without an answer.
class Responder {
  public:
    Responder(std::uint64_t window_id, std::uint64_t call_id)
        : window_id_(window_id), call_id_(call_id) {}
    Responder(Responder&& other) noexcept
        : window_id_(other.window_id_), call_id_(other.call_id_), live_(other.live_) {
        other.live_ = false;
    }
    Responder& operator=(Responder&&) = delete;
    ~Responder() {
        if (live_)
            answer_later(window_id_, call_id_, std::unexpected("command dropped unanswered"));
    }
    void operator()(CommandAnswer answer) {
        if (!live_) return;
        live_ = false;
        answer_later(window_id_, call_id_, std::move(answer));
    }

  private:
    std::uint64_t window_id_;
    std::uint64_t call_id_;
    bool live_ = true;
};

std::optional<std::string> string_field(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A page's window size reaches GTK only as a whole number of pixels that a screen could show.
std::expected<void, std::string> read_window_size(const Json& options, const char* key, int least,
                                                  int& into) {
    constexpr int kMost = 16384;
    auto it = options.find(key);
    if (it == options.end()) return {};
    const double value = it->is_number() ? it->get<double>() : std::nan("");
    if (!(value >= least && value <= kMost))
        return std::unexpected(
            fmt::format("window option {} must be a number from {} to {}", key, least, kMost));
    into = static_cast<int>(value);
    return {};
}

// The relay names the origin of the document that called, as its own world sees it.
bool sent_by_app_origin(const Json& message) {
    return string_field(message, "origin") == kOrigin;
}

Json update_json(const std::optional<AvailableUpdate>& update) {
    if (!update) return nullptr;
    Json out = Json::object();
    out["version"] = update->version;
    out["currentVersion"] = update->current_version;
    out["body"] = update->notes ? Json(*update->notes) : Json(nullptr);
    out["date"] = update->date ? Json(*update->date) : Json(nullptr);
    return out;
}

}  // namespace

// ---- construction -----------------------------------------------------------------------

Shell::Shell(Assembly assembly, Context context)
    : assembly_(std::move(assembly)), context_(std::move(context)), impl_(new Impl) {}

Shell::~Shell() {
    if (g_live_shell == this) g_live_shell = nullptr;
    auto windows = std::move(impl_->windows);
    for (auto& [label, window] : windows) {
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        g_signal_handlers_disconnect_by_data(window->view, window.get());
        g_signal_handlers_disconnect_by_data(window->content, window.get());
        for (auto& [id, pending] : window->pending) {
            webkit_script_message_reply_return_error_message(pending.reply, "window closed");
            webkit_script_message_reply_unref(pending.reply);
            g_object_unref(pending.js);
        }
        if (window->last_press) gdk_event_free(window->last_press);
        gtk_widget_destroy(window->window);
        g_object_unref(window->content);
    }
    impl_->tray.reset();
    if (impl_->settings) g_object_unref(impl_->settings);
    if (impl_->web) g_object_unref(impl_->web);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

std::filesystem::path Shell::resource_dir() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::optional<std::filesystem::path> Shell::app_data_dir() const {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::filesystem::path(xdg) / context_.identity.identifier;
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::filesystem::path(home) / ".local" / "share" / context_.identity.identifier;
    return std::nullopt;
}

namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset = is_app_page(uri) && path ? shell->context().pages.find(path) : nullptr;
    std::expected<std::string, std::string> body =
        asset ? decompress_asset(*asset) : std::unexpected(std::string("not found"));
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path ? path : "",
                                    body.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string mime(mime_type_for(asset->path));
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    if (is_html(asset->path)) {
        std::optional<std::string> nonce;
        for (auto at = body->find(kStyleNoncePlaceholder); at != std::string::npos;
             at = body->find(kStyleNoncePlaceholder, at)) {
            if (!nonce) nonce = fresh_nonce();
            body->replace(at, kStyleNoncePlaceholder.size(), *nonce);
            at += nonce->size();
        }
        const std::string policy =
            content_security_policy(shell->context().base_policy, asset->script_sources, nonce);
        soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    }
    const gsize size = body->size();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(body->data(), size), size, g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

void grant_notifications(WebKitWebContext* web, gpointer) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri("app://localhost/");
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(web, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(Assembly assembly,
                                                                Context context) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialize GTK");
    std::unique_ptr<Shell> shell(new Shell(std::move(assembly), std::move(context)));
    Impl& impl = *shell->impl_;

    // One persistent data folder: the pages' local storage must outlive the process.
    WebKitWebsiteDataManager* data = nullptr;
    if (auto folder = shell->app_data_dir()) {
        const std::string base = (*folder / "webview" / "data").string();
        const std::string cache = (*folder / "webview" / "cache").string();
        data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                         "base-cache-directory", cache.c_str(), nullptr));
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    impl.web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl.web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(impl.web, kScheme, serve_page, shell.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    g_signal_connect(impl.web, "initialize-notification-permissions",
                     G_CALLBACK(grant_notifications), nullptr);

    impl.settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(impl.settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(impl.settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(impl.settings, FALSE);
    // The main page polls and auto-connects while its window sits hidden in the tray.
    disable_feature(impl.settings, "HiddenPageDOMTimerThrottling");

    if (!shell->context_.default_icon_rgba.empty()) {
        const int size = shell->context_.default_icon_size;
        GBytes* bytes = g_bytes_new_static(shell->context_.default_icon_rgba.data(),
                                           shell->context_.default_icon_rgba.size());
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }

    impl.self = shell.get();
    impl.loop = g_main_loop_new(nullptr, FALSE);
    if (shell->assembly_.commands) impl.commands = shell->assembly_.commands(*shell, shell->state_);
    g_live_shell = shell.get();
    return shell;
}

// ---- windows ------------------------------------------------------------------------------

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    if (window->on_close && window->on_close()) return TRUE;
    return FALSE;
}

// A page's window.close() or the close operation: the same road as the system's close.
void request_close(Shell::Window* window) {
    if (window->on_close && window->on_close()) return;
    gtk_widget_destroy(window->window);
}

void on_view_close(WebKitWebView*, gpointer data) {
    request_close(static_cast<Shell::Window*>(data));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
        if (window->last_press) gdk_event_free(window->last_press);
        window->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    }
    return FALSE;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
        is_app_page(webkit_web_view_get_uri(view))) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Frames stay on the program's own pages, new windows included; outside links reach the
// desktop only through the link-opening service.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_app_page(uri)) return FALSE;
    log::warn(kLogTarget, "window {}: navigation to {} refused",
              static_cast<Shell::Window*>(data)->label, uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page API in the pages' own world; its relay, which alone reaches the bridge, and the
// link-click script in the bridge's world. Top frames of the program's pages only.
void add_page_scripts(WebKitUserContentManager* content, const std::string& label,
                      bool link_opener) {
    const gchar* allow[] = {"app://localhost/*", nullptr};
    const std::string api = page_api_script(label);
    const std::string relay = bridge_relay_script();
    std::vector<std::pair<const char*, const char*>> scripts = {{api.c_str(), nullptr},
                                                                {relay.c_str(), kBridgeWorld}};
    if (link_opener) scripts.emplace_back(kLinkClickScript, kBridgeWorld);
    for (const auto& [source, world] : scripts) {
        constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source, frames, time, world, allow, nullptr)
                  : webkit_user_script_new(source, frames, time, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    log::error(kLogTarget, "the web process of window {} ended ({})", window->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    window->impl->receive(*window, value, reply);
    return TRUE;
}

}  // namespace

void Shell::Impl::window_destroyed(Window& window) {
    std::uint64_t id = window.id;
    std::string label = window.label;
    auto it = windows.find(label);
    if (it == windows.end() || it->second->id != id) return;
    std::unique_ptr<Window> owned = std::move(it->second);
    windows.erase(it);
    {
        std::lock_guard lock(self->labels_mutex_);
        self->labels_.erase(label);
    }
    g_signal_handlers_disconnect_by_data(owned->content, owned.get());
    for (auto& [call, pending] : owned->pending) {
        webkit_script_message_reply_return_error_message(pending.reply, "window closed");
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.js);
    }
    if (owned->last_press) gdk_event_free(owned->last_press);
    g_object_unref(owned->content);
}

namespace {
void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Shell::Window*>(data);
    window->impl->window_destroyed(*window);
}
}  // namespace

std::expected<void, std::string> Shell::create_window(const WindowConfig& config) {
    if (config.label.empty()) return std::unexpected("a window needs a label");
    if (impl_->find(config.label))
        return std::unexpected("a window with the label " + config.label + " already exists");
    if (config.url.find("://") != std::string::npos || config.url.starts_with("//"))
        return std::unexpected("windows show only the program's own pages");

    auto window = std::make_unique<Window>();
    window->id = impl_->next_window_id++;
    window->label = config.label;
    window->shell = this;
    window->impl = impl_.get();

    // One content manager per window: the bridge signal names no view, its manager does.
    window->content = webkit_user_content_manager_new();
    add_page_scripts(window->content, config.label, assembly_.link_opener);
    const std::string bridge(kBridgeName);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        window->content, bridge.c_str(), kBridgeWorld);
    g_signal_connect(window->content, ("script-message-with-reply-received::" + bridge).c_str(),
                     G_CALLBACK(on_message), window.get());

    // Later views join the first one's web process.
    WebKitWebView* related = nullptr;
    for (auto& [label, other] : impl_->windows) {
        related = other->view;
        if (label == "main") break;
    }
    GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", window->content,
                                                    "settings", impl_->settings, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web,
                                                    "user-content-manager", window->content,
                                                    "settings", impl_->settings, nullptr));
    window->view = WEBKIT_WEB_VIEW(view);
    GdkRGBA background{};
    if (!gdk_rgba_parse(&background, config.background.c_str()))
        gdk_rgba_parse(&background, "#060606");
    webkit_web_view_set_background_color(window->view, &background);

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_accept_focus(gtk_window, config.focus);
    if (config.min_size) {
        GdkGeometry hints{};
        hints.min_width = config.min_size->first;
        hints.min_height = config.min_size->second;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    GtkStyleContext* style = gtk_widget_get_style_context(window->window);
    GtkCssProvider* css = gtk_css_provider_new();
    char* colour = gdk_rgba_to_string(&background);
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "button-press-event", G_CALLBACK(on_button_press), window.get());
    g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(window->view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_ended),
                     window.get());

    webkit_web_view_load_uri(window->view, page_uri(config.url).c_str());
    gtk_widget_show(GTK_WIDGET(window->view));
    if (config.visible) {
        gtk_widget_show(window->window);
        gtk_window_present(gtk_window);
    }
    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(config.label);
    }
    impl_->windows.emplace(config.label, std::move(window));
    log::debug(kLogTarget, "window {} created", config.label);
    return {};
}

bool Shell::has_window(std::string_view label) const {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

bool Shell::show_window(std::string_view label) {
    Window* window = impl_->find(label);
    if (!window) return false;
    gtk_widget_show(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    log::debug(kLogTarget, "window {} shown", label);
    return true;
}

bool Shell::show_window_titled(std::string_view title) {
    for (auto& [label, window] : impl_->windows) {
        const char* own = gtk_window_get_title(GTK_WINDOW(window->window));
        if (own && title == own) return show_window(label);
    }
    return false;
}

std::optional<bool> Shell::is_visible(std::string_view label) const {
    Window* window = impl_->find(label);
    if (!window) return std::nullopt;
    return gtk_widget_get_visible(window->window) != FALSE;
}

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

void Shell::on_close_requested(std::string_view label, std::function<bool()> handler) {
    if (Window* window = impl_->find(label)) window->on_close = std::move(handler);
}

std::expected<void, std::string> Shell::create_tray(TrayConfig config) {
    auto tray = Tray::create(std::move(config));
    if (!tray) return std::unexpected(tray.error());
    impl_->tray = std::move(*tray);
    return {};
}

// ---- events and the loop ----------------------------------------------------------------

std::expected<void, std::string> Shell::emit(std::string_view event, std::string json_payload) {
    run_on_main([event = std::string(event), payload = std::move(json_payload)]() {
        if (!g_live_shell) return;
        const std::string script = event_delivery_script(event, payload);
        for (auto& [label, window] : g_live_shell->impl_->windows) {
            if (!g_live_shell->context_.permitted_labels.contains(label)) continue;
            webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
    return {};
}

void Shell::request_exit(int code) {
    run_on_main([code]() {
        if (!g_live_shell) return;
        g_live_shell->impl_->exit_code = code;
        g_live_shell->impl_->exit_requested = true;
        g_main_loop_quit(g_live_shell->impl_->loop);
    });
}

std::expected<int, std::string> Shell::run() {
    for (const auto& config : context_.windows)
        if (auto created = create_window(config); !created) return std::unexpected(created.error());
    if (assembly_.setup)
        if (auto done = assembly_.setup(*this); !done) return std::unexpected(done.error());
    if (!impl_->exit_requested) g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

bool Shell::pump_until(const std::function<bool()>& done, int timeout_ms) {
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
    g_source_remove(tick);
    return ok;
}

// ---- the bridge -------------------------------------------------------------------------

void Shell::Impl::answer(std::uint64_t window_id, std::uint64_t call_id,
                         const CommandAnswer& answer) {
    if (Window* window = find_id(window_id)) finish(*window, call_id, answer);
}

void Shell::Impl::receive(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    const std::uint64_t call_id = next_call_id++;
    const Context& context_ = self->context_;
    const Assembly& assembly_ = self->assembly_;
    window.pending.emplace(call_id,
                           PendingReply{webkit_script_message_reply_ref(reply),
                                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto fail = [&](std::string text) {
        finish(window, call_id, std::unexpected(std::move(text)));
    };
    auto ok = [&](const Json& result) { finish(window, call_id, common::to_json_text(result)); };

    // The pages of the program's own origin only; nothing else may reach native code.
    if (!is_app_page(webkit_web_view_get_uri(window.view))) return fail("not allowed");

    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto message =
        text ? common::parse_json_strict(text) : std::unexpected(std::string("no message"));
    g_free(text);
    if (!message || !message->is_object()) return fail("malformed bridge message");
    if (!sent_by_app_origin(*message)) return fail("not allowed");
    const std::string kind = string_field(*message, "kind").value_or("");

    if (kind == "invoke") {
        const auto name = string_field(*message, "cmd");
        if (!name) return fail("malformed bridge message");
        auto args = message->find("args");
        CommandCall call{*name, args == message->end() ? "{}" : common::to_json_text(*args),
                         window.label, Responder(window.id, call_id)};
        bool handled = false;
        try {
            handled = commands && commands(call);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "command {} failed: {}", *name, e.what());
            return fail("command " + *name + " failed: " + e.what());
        } catch (...) {
            return fail("command " + *name + " failed");
        }
        if (!handled) fail("command " + *name + " not found");
        return;
    }

    // The shell's own operations belong to the permitted windows only.
    if (!context_.permitted_labels.contains(window.label))
        return fail("operation not allowed for window " + window.label);

    if (kind == "window") {
        const std::string op = string_field(*message, "op").value_or("");
        const std::string label = string_field(*message, "label").value_or(window.label);
        Window* target = find(label);
        if (op == "exists") return ok(target != nullptr);
        if (!target) return fail("window not found: " + label);
        GtkWindow* gtk_window = GTK_WINDOW(target->window);
        if (op == "close") {
            ok(nullptr);
            return request_close(target);
        }
        if (op == "minimize")
            gtk_window_iconify(gtk_window);
        else if (op == "unminimize")
            gtk_window_deiconify(gtk_window);
        else if (op == "show")
            self->show_window(label);
        else if (op == "hide")
            gtk_widget_hide(target->window);
        else if (op == "setFocus")
            gtk_window_present(gtk_window);
        else if (op == "isVisible")
            return ok(gtk_widget_get_visible(target->window) != FALSE);
        else if (op == "setTitle") {
            const auto title = string_field(*message, "title");
            if (!title) return fail("setTitle needs a title");
            gtk_window_set_title(gtk_window, title->c_str());
        } else if (op == "toggleMaximize") {
            if (gtk_window_is_maximized(gtk_window))
                gtk_window_unmaximize(gtk_window);
            else
                gtk_window_maximize(gtk_window);
        } else if (op == "startDragging") {
            GdkEvent* press = target->last_press;
            if (!press) return fail("no mouse press to drag from");
            gtk_window_begin_move_drag(gtk_window, static_cast<gint>(press->button.button),
                                       static_cast<gint>(press->button.x_root),
                                       static_cast<gint>(press->button.y_root), press->button.time);
        } else {
            return fail("unknown window operation: " + op);
        }
        return ok(nullptr);
    }

    if (kind == "create") {
        const auto label = string_field(*message, "label");
        const auto options = message->find("options");
        if (!label || options == message->end() || !options->is_object())
            return fail("create needs a label and options");
        WindowConfig config;
        config.label = *label;
        auto str = [&](const char* key, std::string& into) {
            if (auto it = options->find(key); it != options->end() && it->is_string()) into = *it;
        };
        std::string refused;
        auto num = [&](const char* key, int& into, int least = 1) {
            auto read = read_window_size(*options, key, least, into);
            if (!read && refused.empty()) refused = read.error();
        };
        auto flag = [&](const char* key, bool& into) {
            if (auto it = options->find(key); it != options->end() && it->is_boolean()) into = *it;
        };
        str("url", config.url);
        str("title", config.title);
        str("backgroundColor", config.background);
        num("width", config.width);
        num("height", config.height);
        int min_width = 0, min_height = 0;
        num("minWidth", min_width, 0);
        num("minHeight", min_height, 0);
        if (!refused.empty()) return fail(refused);
        if (min_width > 0 || min_height > 0) config.min_size = std::pair{min_width, min_height};
        flag("resizable", config.resizable);
        flag("center", config.center);
        flag("visible", config.visible);
        flag("focus", config.focus);
        flag("decorations", config.decorations);
        if (config.url.empty()) config.url = "index.html";
        if (auto created = self->create_window(config); !created) return fail(created.error());
        return ok(nullptr);
    }

    if (kind == "app") {
        const std::string op = string_field(*message, "op").value_or("");
        if (op == "getVersion") return ok(context_.identity.version);
        if (op == "getName") return ok(context_.identity.product_name);
        return fail("unknown app operation: " + op);
    }

    if (kind == "open") {
        const auto url = string_field(*message, "url");
        if (!assembly_.link_opener) return fail("link opening is not enabled");
        if (!url || !link_open_allowed(*url)) return fail("not allowed to open this address");
        auto opened =
            assembly_.open_link ? assembly_.open_link(*url) : open_with_default_handler(*url);
        if (!opened) return fail(opened.error());
        return ok(nullptr);
    }

    if (kind == "updater") {
        const std::string op = string_field(*message, "op").value_or("");
        std::shared_ptr<Updater> updater = assembly_.updater;
        if (op != "check" && op != "downloadAndInstall")
            return fail("unknown updater operation: " + op);
        if (!updater) {
            if (op == "check") return ok(nullptr);
            return fail("no update available");
        }
        const std::uint64_t window_id = window.id;
        runtime::default_blocking_pool().submit([updater, op, window_id, call_id]() {
            CommandAnswer answer;
            if (op == "check") {
                auto found = updater->check();
                answer = found ? CommandAnswer(common::to_json_text(update_json(*found)))
                               : CommandAnswer(std::unexpected(found.error()));
            } else {
                auto done = updater->download_and_install();
                answer =
                    done ? CommandAnswer("null") : CommandAnswer(std::unexpected(done.error()));
            }
            answer_later(window_id, call_id, std::move(answer));
        });
        return;
    }

    fail("unknown bridge message: " + kind);
}

}  // namespace vl::shell
