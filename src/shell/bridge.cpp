// The page bridge: each message of a page's relay is checked, then handed to the handler of
// its kind; answers go back to the calling page by call id, on the main thread.
#include <cmath>
#include <exception>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/link_opener.hpp"
#include "shell/log_target.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scheme.hpp"
#include "shell/shell_parts.hpp"

namespace vl::shell {
namespace {

using common::Json;
using Window = Shell::Window;

void finish(Window& window, std::uint64_t call_id, const CommandAnswer& answer) {
    auto it = window.pending.find(call_id);
    if (it == window.pending.end()) return;
    // The entry is copied out and erased before the page is answered, so each call id is answered
    // at most once and any later answer for it returns early.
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
    // Releases the reply and context references taken in receive_message.
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
}

// Answers on the main thread, whichever thread calls; finds nothing once the window is gone.
void answer_later(std::uint64_t window_id, std::uint64_t call_id, CommandAnswer answer) {
    // Captures ids rather than references, so an answer is dropped when Impl::live is null or the
    // window has closed and its id no longer resolves.
    run_on_main([window_id, call_id, answer = std::move(answer)]() {
        if (Shell::Impl* impl = Shell::Impl::live)
            if (Window* window = impl->find_id(window_id)) finish(*window, call_id, answer);
    });
}

// Rejects the call if the command handler drops it without an answer.
class Responder {
  public:
    Responder(std::uint64_t window_id, std::uint64_t call_id)
        : window_id_(window_id), call_id_(call_id) {}
    // The moved-from Responder goes quiet, so only the last holder answers or rejects the call.
    Responder(Responder&& other) noexcept
        : window_id_(other.window_id_), call_id_(other.call_id_), live_(other.live_) {
        other.live_ = false;
    }
    // Move assignment is deleted so a live Responder can never be overwritten without answering.
    Responder& operator=(Responder&&) = delete;
    ~Responder() {
        if (live_)
            answer_later(window_id_, call_id_, std::unexpected("command dropped unanswered"));
    }
    void operator()(CommandAnswer answer) {
        // The first answer wins; later calls and the destructor then do nothing.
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
    // A missing key and a value of another type both give nullopt, so {"cmd": 5} reads as no
    // command.
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// One message being handled: what it says, who sent it, and its answer.
struct Call {
    // Every member is a reference or plain id valid only while the handler runs; work that
    // outlives it must copy the window id and call id, as updater_operation does.
    Shell::Impl& impl;
    Window& window;
    const Json& message;
    std::uint64_t id;

    // Missing or non-string fields read as "", which the operation tables never match, so they end
    // as unknown operations.
    std::string field(const char* key) const { return string_field(message, key).value_or(""); }
    void fail(std::string text) const { finish(window, id, std::unexpected(std::move(text))); }
    void ok(const Json& result) const { finish(window, id, common::to_json_text(result)); }
    const Context& context() const { return impl.self->context(); }
};

void invoke(const Call& call) {
    const auto name = string_field(call.message, "cmd");
    if (!name) return call.fail("malformed bridge message");
    auto args = call.message.find("args");
    // The arguments travel as JSON text, "{}" when the message has none.
    CommandCall command{*name, args == call.message.end() ? "{}" : common::to_json_text(*args),
                        call.window.label, Responder(call.window.id, call.id)};
    // A handler that returns false or throws is answered here at once; the Responder left live in
    // `command` then posts its own rejection, which finish drops because the id is already gone.
    bool handled = false;
    try {
        // With no command handler installed every command answers "not found".
        handled = call.impl.commands && call.impl.commands(command);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "command {} failed: {}", *name, e.what());
        return call.fail("command " + *name + " failed: " + e.what());
    } catch (...) {
        return call.fail("command " + *name + " failed");
    }
    if (!handled) call.fail("command " + *name + " not found");
}

// ---- the window operations ----------------------------------------------------------------

GtkWindow* gtk_of(Window& window) {
    return GTK_WINDOW(window.window);
}

// An operation's refusal text; none: done, and the page hears null.
using Refusal = std::optional<std::string>;

Refusal set_title(const Call& call, Window& target) {
    const auto title = string_field(call.message, "title");
    if (!title) return "setTitle needs a title";
    gtk_window_set_title(gtk_of(target), title->c_str());
    return {};
}

Refusal start_dragging(const Call&, Window& target) {
    // Drags from the last recorded press, reusing its button, screen coordinates and time; without
    // one the operation is refused.
    GdkEvent* press = target.last_press;
    if (!press) return "no mouse press to drag from";
    gtk_window_begin_move_drag(gtk_of(target), static_cast<gint>(press->button.button),
                               static_cast<gint>(press->button.x_root),
                               static_cast<gint>(press->button.y_root), press->button.time);
    return {};
}

Refusal toggle_maximize(const Call&, Window& target) {
    if (gtk_window_is_maximized(gtk_of(target)))
        gtk_window_unmaximize(gtk_of(target));
    else
        gtk_window_maximize(gtk_of(target));
    return {};
}

Refusal show(const Call& call, Window& target) {
    // Goes through the shell's own show_window, unlike hide, which only hides the widget.
    call.impl.self->show_window(target.label);
    return {};
}

Refusal hide(const Call&, Window& target) {
    gtk_widget_hide(target.window);
    return {};
}

using WindowOp = Refusal (*)(const Call&, Window&);

const std::map<std::string_view, WindowOp>& window_ops() {
    // Built once on first use; the keys view string literals, so they stay valid for the program's
    // life.
    static const std::map<std::string_view, WindowOp> ops = {{"show", show},
                                                             {"hide", hide},
                                                             {"setTitle", set_title},
                                                             {"toggleMaximize", toggle_maximize},
                                                             {"startDragging", start_dragging}};
    return ops;
}

// The operations GTK does as they are.
const std::map<std::string_view, void (*)(GtkWindow*)>& gtk_window_ops() {
    // These take only the GtkWindow and cannot refuse, so they always answer null.
    static const std::map<std::string_view, void (*)(GtkWindow*)> ops = {
        {"minimize", gtk_window_iconify},
        {"unminimize", gtk_window_deiconify},
        {"setFocus", gtk_window_present}};
    return ops;
}

void window_operation(const Call& call) {
    const std::string op = call.field("op");
    // Without a "label" the operation targets the calling window.
    const std::string label = string_field(call.message, "label").value_or(call.window.label);
    Window* target = call.impl.find(label);
    // "exists" is checked before the lookup failure, so a missing window answers false instead of
    // an error.
    if (op == "exists") return call.ok(target != nullptr);
    if (!target) return call.fail("window not found: " + label);
    if (op == "isVisible") return call.ok(gtk_widget_get_visible(target->window) != FALSE);
    // Every other operation needs the target window.
    if (op == "close") {
        // Answered first: the close may take the calling window with it.
        call.ok(nullptr);
        return request_close(*target);
    }
    if (auto direct = gtk_window_ops().find(op); direct != gtk_window_ops().end()) {
        direct->second(gtk_of(*target));
        return call.ok(nullptr);
    }
    auto it = window_ops().find(op);
    if (it == window_ops().end()) return call.fail("unknown window operation: " + op);
    if (auto refused = it->second(call, *target)) return call.fail(*refused);
    call.ok(nullptr);
}

// ---- new windows ----------------------------------------------------------------------------

// A page's window size reaches GTK only as a whole number of pixels that a screen could show.
std::expected<void, std::string> read_window_size(const Json& options, const char* key, int least,
                                                  int& into) {
    constexpr int kMost = 16384;
    auto it = options.find(key);
    if (it == options.end()) return {};
    // A non-number becomes NaN, which fails both comparisons below and is refused with the same
    // text as an out-of-range value.
    const double value = it->is_number() ? it->get<double>() : std::nan("");
    if (!(value >= least && value <= kMost))
        return std::unexpected(
            fmt::format("window option {} must be a number from {} to {}", key, least, kMost));
    // Truncates toward zero: a width of 800.7 becomes 800.
    into = static_cast<int>(value);
    return {};
}

std::expected<WindowConfig, std::string> window_config(std::string label, const Json& options) {
    WindowConfig config;
    config.label = std::move(label);
    auto str = [&](const char* key, std::string& into) {
        // Wrong-typed strings and flags are ignored silently and keep the config's defaults,
        // unlike sizes, which refuse.
        if (auto it = options.find(key); it != options.end() && it->is_string()) into = *it;
    };
    std::string refused;
    // Only the first refused size is kept, in reading order, so a bad width is reported before a
    // bad height.
    auto num = [&](const char* key, int& into, int least = 1) {
        auto read = read_window_size(options, key, least, into);
        if (!read && refused.empty()) refused = read.error();
    };
    auto flag = [&](const char* key, bool& into) {
        if (auto it = options.find(key); it != options.end() && it->is_boolean()) into = *it;
    };
    str("url", config.url);
    str("title", config.title);
    str("backgroundColor", config.background);
    num("width", config.width);
    num("height", config.height);
    // Minimums may be 0 and mean no minimum; minWidth 300 alone gives min_size {300, 0}.
    int min_width = 0, min_height = 0;
    num("minWidth", min_width, 0);
    num("minHeight", min_height, 0);
    // All four sizes are read before refusing, so the answer names the first bad one.
    if (!refused.empty()) return std::unexpected(refused);
    if (min_width > 0 || min_height > 0) config.min_size = std::pair{min_width, min_height};
    flag("resizable", config.resizable);
    flag("center", config.center);
    flag("visible", config.visible);
    flag("focus", config.focus);
    flag("decorations", config.decorations);
    // An absent or empty url, including an explicit "", falls back to index.html.
    if (config.url.empty()) config.url = "index.html";
    return config;
}

void create(const Call& call) {
    const auto label = string_field(call.message, "label");
    const auto options = call.message.find("options");
    // The label must be a string and options an object; anything else is refused before any option
    // is read.
    if (!label || options == call.message.end() || !options->is_object())
        return call.fail("create needs a label and options");
    auto config = window_config(*label, *options);
    if (!config) return call.fail(config.error());
    if (auto created = call.impl.self->create_window(*config); !created)
        return call.fail(created.error());
    call.ok(nullptr);
}

// ---- the application, links and updates -----------------------------------------------------

void app_operation(const Call& call) {
    const std::string op = call.field("op");
    // Answered straight from the shell's context, with no blocking work.
    if (op == "getVersion") return call.ok(call.context().identity.version);
    if (op == "getName") return call.ok(call.context().identity.product_name);
    call.fail("unknown app operation: " + op);
}

void open_link(const Call& call) {
    const auto url = string_field(call.message, "url");
    // A missing url is passed on as an empty address, and the refusal comes from open_page_link's
    // checks.
    auto opened = open_page_link(call.impl, call.window, url.value_or(""));
    if (!opened) return call.fail(opened.error());
    call.ok(nullptr);
}

Json update_json(const std::optional<AvailableUpdate>& update) {
    // No update answers JSON null; absent notes or date appear as null fields rather than missing
    // keys.
    if (!update) return nullptr;
    Json out = Json::object();
    out["version"] = update->version;
    out["currentVersion"] = update->current_version;
    out["body"] = update->notes ? Json(*update->notes) : Json(nullptr);
    out["date"] = update->date ? Json(*update->date) : Json(nullptr);
    return out;
}

// Both operations block on the network; they answer from the blocking pool.
void updater_operation(const Call& call) {
    const std::string op = call.field("op");
    std::shared_ptr<Updater> updater = call.impl.assembly.updater;
    // The op is checked before the updater, so a bad op fails the same way whether or not an
    // updater is present.
    if (op != "check" && op != "downloadAndInstall")
        return call.fail("unknown updater operation: " + op);
    if (!updater) {
        // With no updater a check answers null, the same as finding no update.
        if (op == "check") return call.ok(nullptr);
        return call.fail("no update available");
    }
    // The job captures its own updater reference, op copy and ids, since the Call's references end
    // when this function returns; answer_later brings the answer back to the main thread.
    runtime::default_blocking_pool().submit([updater, op, window_id = call.window.id,
                                             call_id = call.id]() {
        CommandAnswer answer;
        if (op == "check") {
            auto found = updater->check();
            answer = found ? CommandAnswer(common::to_json_text(update_json(*found)))
                           : CommandAnswer(std::unexpected(found.error()));
        } else {
            auto done = updater->download_and_install();
            // "null" is the JSON text the page receives for a finished install.
            answer = done ? CommandAnswer("null") : CommandAnswer(std::unexpected(done.error()));
        }
        answer_later(window_id, call_id, std::move(answer));
    });
}

struct Kind {
    void (*handle)(const Call&);
    // Marks the operations that only windows in permitted_labels may use; "invoke" is open to any
    // window that passes the origin checks.
    bool shell_operation;  // the shell's own operations belong to the permitted windows only
};

const std::map<std::string_view, Kind>& kinds() {
    static const std::map<std::string_view, Kind> table = {
        {"invoke", {invoke, false}}, {"window", {window_operation, true}},
        {"create", {create, true}},  {"app", {app_operation, true}},
        {"open", {open_link, true}}, {"updater", {updater_operation, true}},
    };
    return table;
}

}  // namespace

void receive_message(Shell::Impl& impl, Window& window, JSCValue* value,
                     WebKitScriptMessageReply* reply) {
    // The call is registered before any check, so even a rejected message is answered through
    // finish and its references released.
    const std::uint64_t call_id = impl.next_call_id++;
    window.pending.emplace(call_id,
                           PendingReply{webkit_script_message_reply_ref(reply),
                                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto fail = [&](std::string text) {
        finish(window, call_id, std::unexpected(std::move(text)));
    };

    // The pages of the program's own origin only; nothing else may reach native code.
    if (!is_app_page(webkit_web_view_get_uri(window.view))) return fail("not allowed");

    // A value that is not a string reads as "no message" and is refused as malformed; g_free
    // accepts the null text in that case.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto message =
        text ? common::parse_json_strict(text) : std::unexpected(std::string("no message"));
    g_free(text);
    if (!message || !message->is_object()) return fail("malformed bridge message");
    // The relay names the origin of the document that called, as its own world sees it.
    if (string_field(*message, "origin") != kOrigin) return fail("not allowed");

    const std::string kind = string_field(*message, "kind").value_or("");
    auto it = kinds().find(kind);
    // Unknown kinds count as shell operations, so a window outside permitted_labels is told "not
    // allowed" before it learns the kind is unknown.
    const bool shell_operation = it == kinds().end() || it->second.shell_operation;
    if (shell_operation && !impl.self->context().permitted_labels.contains(window.label))
        return fail("operation not allowed for window " + window.label);
    if (it == kinds().end()) return fail("unknown bridge message: " + kind);
    // The handler runs synchronously while the parsed message and window references are still
    // valid.
    it->second.handle(Call{impl, window, *message, call_id});
}

std::expected<void, std::string> open_page_link(const Shell::Impl& impl, const Window& window,
                                                std::string_view url) {
    const Assembly& assembly = impl.assembly;
    // Checks permission itself, so the rule holds for any caller and not only for bridge messages.
    if (!impl.self->context().permitted_labels.contains(window.label))
        return std::unexpected("operation not allowed for window " + window.label);
    if (!assembly.link_opener) return std::unexpected("link opening is not enabled");
    if (!link_open_allowed(url)) return std::unexpected("not allowed to open this address");
    // Checks run in order: permission, opener enabled, address allowed; then an installed
    // open_link is used, otherwise the system's default handler.
    return assembly.open_link ? assembly.open_link(url) : open_with_default_handler(url);
}

void reject_unanswered(Window& window) {
    // Rejects every call still waiting with "window closed" and releases its references.
    for (auto& [id, pending] : window.pending) {
        webkit_script_message_reply_return_error_message(pending.reply, "window closed");
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.js);
    }
    // Clearing the map makes any answer arriving later find no entry and be dropped.
    window.pending.clear();
}

}  // namespace vl::shell
