/*
 * Routes page commands by exact name. Four commands (open_url, show_window, get_startup_enabled
 * and set_startup_enabled) are answered at once inside dispatch. The ten names in task_commands
 * are spawned as detached coroutines on the given executor, and run_task answers each one when its
 * body finishes. make_dispatcher builds one shared Context, and the returned handler captures it,
 * so every call and every spawned task sees the same shell, state, executor, opener and early
 * probe. Arguments are decoded per call through CommandArgs, and a decoding failure becomes the
 * answer's error text.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "app/firmware_commands.hpp"
#include "app/kelvo_commands.hpp"
#include "link/device.hpp"
#include "link/wifi.hpp"
#include "platform/open_uri.hpp"
#include "platform/usbip_driver.hpp"

namespace vl::app {
namespace {

using shell::CommandAnswer;
using shell::CommandCall;

// Tasks hold only a reference to this struct, which lives as long as the handler that owns its
// shared_ptr; `app` and `state` are borrowed, not owned.
struct Context {
    shell::ShellHandle& app;
    shell::ManagedState& state;
    asio::any_io_executor executor;
    UriOpener open_uri;
    std::shared_ptr<link::EarlyProbe> early_probe;
};

using TaskBody = std::function<asio::awaitable<CommandAnswer>(Context&, const CommandArgs&)>;

// Finds the AppState registered in the managed state. With none registered, the error names the
// command, e.g. "state not managed for argument `state` of command `attach_device`".
std::expected<std::shared_ptr<AppState>, std::string> app_state(Context& ctx,
                                                                std::string_view command) {
    if (auto state = ctx.state.get<AppState>()) return state;
    return std::unexpected(
        fmt::format("state not managed for argument `state` of command `{}`", command));
}

// The call is taken by value, so it survives the coroutine's suspensions. Decoding sits inside the
// try, so a throw from CommandArgs or from the body becomes "Task failed: ..." as well. respond
// runs once, after the try, whether the body returned or threw.
asio::awaitable<void> run_task(Context& ctx, CommandCall call, TaskBody body) {
    CommandAnswer answer;
    try {
        CommandArgs args(call.name, call.args_json);
        answer = co_await body(ctx, args);
    } catch (const std::exception& e) {
        answer = std::unexpected(std::string("Task failed: ") + e.what());
    }
    call.respond(std::move(answer));
}

asio::awaitable<CommandAnswer> get_connection_status(Context& ctx, const CommandArgs&) {
    auto state = app_state(ctx, "get_connection_status");
    if (!state) co_return std::unexpected(state.error());
    auto status = (*state)->connection_status->get();
    co_return link::connection_status_to_json(status);
}

// Arguments reach the bodies as named values: g++ 12 destroys class-type temporaries made
// inside a co_await expression twice.
asio::awaitable<CommandAnswer> check_driver_installed(Context& ctx, const CommandArgs&) {
    std::string driver = platform::default_usbip_driver_location();
    // The early probe is taken here if one was started. Without a probe an empty function is
    // passed, so the check gets no prestarted result.
    std::move_only_function<bool()> early = ctx.early_probe ? ctx.early_probe->take() : nullptr;
    co_return co_await link::check_driver_installed(ctx.app, link::USBIP_PROBE_WAIT, driver,
                                                    std::move(early));
}

asio::awaitable<CommandAnswer> get_signal_quality(Context&, const CommandArgs&) {
    co_return co_await link::get_signal_quality();
}

asio::awaitable<CommandAnswer> fetch_kelvo_status(Context&, const CommandArgs&) {
    co_return co_await app::fetch_kelvo_status();
}

asio::awaitable<CommandAnswer> fetch_can_api(Context&, const CommandArgs& args) {
    auto endpoint = args.string("endpoint");
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto port = args.optional_unsigned<std::uint16_t>("port");
    if (!port) co_return std::unexpected(port.error());
    // A null or absent port arrives as an empty optional. optional_unsigned<uint16_t> has already
    // checked that the value fits 16 bits, and fetch_can_api checks which ports are allowed.
    std::optional<std::uint16_t> chosen = *port;
    co_return co_await app::fetch_can_api(*endpoint, chosen);
}

asio::awaitable<CommandAnswer> list_attached_ports(Context& ctx, const CommandArgs&) {
    co_return co_await link::list_attached_ports(ctx.app);
}

asio::awaitable<CommandAnswer> attach_device(Context& ctx, const CommandArgs& args) {
    auto busid = args.string("busid");
    if (!busid) co_return std::unexpected(busid.error());
    auto state = app_state(ctx, "attach_device");
    if (!state) co_return std::unexpected(state.error());
    // The connection-status handle is passed along so the attach can update the shared connection
    // state.
    co_return co_await link::attach_device(ctx.app, (*state)->connection_status, *busid);
}

asio::awaitable<CommandAnswer> detach_device(Context& ctx, const CommandArgs& args) {
    // The value must fit 32 bits; anything larger fails in CommandArgs before any device call.
    auto port = args.unsigned_integer<std::uint32_t>("port");
    if (!port) co_return std::unexpected(port.error());
    co_return co_await link::detach_device(ctx.app, *port);
}

asio::awaitable<CommandAnswer> get_firmware_status(Context& ctx, const CommandArgs&) {
    auto state = app_state(ctx, "get_firmware_status");
    if (!state) co_return std::unexpected(state.error());
    // The body takes AppState by value, so a copy of the managed instance is made here before the
    // co_await.
    AppState copy = **state;
    co_return co_await app::get_firmware_status(copy);
}

asio::awaitable<CommandAnswer> push_firmware_update(Context& ctx, const CommandArgs& args) {
    // keepSettings is required. A missing key fails before the state lookup, so an argument error
    // is reported ahead of a missing state.
    auto keep = args.boolean("keepSettings");
    if (!keep) co_return std::unexpected(keep.error());
    auto state = app_state(ctx, "push_firmware_update");
    if (!state) co_return std::unexpected(state.error());
    AppState copy = **state;
    co_return co_await app::push_firmware_update(copy, ctx.app, *keep);
}

// Task commands whose bodies live in the device-link and firmware modules.
const std::unordered_map<std::string_view, TaskBody>& task_commands() {
    // Built once on first use. The keys view string literals, so a lookup by the std::string name
    // compares contents.
    static const std::unordered_map<std::string_view, TaskBody> table = {
        {"get_connection_status", get_connection_status},
        {"check_driver_installed", check_driver_installed},
        {"list_attached_ports", list_attached_ports},
        {"attach_device", attach_device},
        {"detach_device", detach_device},
        {"get_signal_quality", get_signal_quality},
        {"fetch_kelvo_status", fetch_kelvo_status},
        {"fetch_can_api", fetch_can_api},
        {"get_firmware_status", get_firmware_status},
        {"push_firmware_update", push_firmware_update},
    };
    return table;
}

// Returns false only for an unknown name, and leaves that call unanswered. For any known name it
// returns true, either after answering or after spawning the task.
bool dispatch(Context& ctx, CommandCall& call) {
    const std::string& name = call.name;
    auto answer_now = [&](CommandAnswer answer) { call.respond(std::move(answer)); };
    // open_url answers with the configured opener. A missing or non-string `url` answers the
    // decoding error instead.
    if (name == "open_url") {
        CommandArgs args(name, call.args_json);
        auto url = args.string("url");
        answer_now(url ? open_url(*url, ctx.open_uri)
                       : CommandAnswer(std::unexpected(url.error())));
        return true;
    }
    if (name == "show_window") {
        answer_now(show_window(ctx.app));
        return true;
    }
    if (name == "get_startup_enabled") {
        answer_now(get_startup_enabled());
        return true;
    }
    if (name == "set_startup_enabled") {
        CommandArgs args(name, call.args_json);
        auto enabled = args.boolean("enabled");
        answer_now(enabled ? set_startup_enabled(*enabled)
                           : CommandAnswer(std::unexpected(enabled.error())));
        return true;
    }
    auto it = task_commands().find(name);
    if (it == task_commands().end()) return false;
    // The call is moved into the task, so `call` must not be used after this line; run_task
    // answers later on the executor.
    asio::co_spawn(ctx.executor, run_task(ctx, std::move(call), it->second), asio::detached);
    return true;
}

}  // namespace

shell::CommandHandler make_dispatcher(shell::ShellHandle& app, shell::ManagedState& state,
                                      asio::any_io_executor executor, DispatcherOptions options) {
    // With no opener supplied, the platform's open_uri is used, and only whether it succeeded is
    // reported.
    if (!options.open_uri)
        options.open_uri = [](const std::string& uri) {
            return platform::open_uri(uri).has_value();
        };
    auto ctx = std::make_shared<Context>(
        Context{app, state, std::move(executor), std::move(options.open_uri), nullptr});
    // The probe starts when the dispatcher is built, before any page command arrives, so the first
    // check_driver_installed can take its result.
    if (options.early_driver_probe) ctx->early_probe = link::EarlyProbe::start(app);
    return [ctx](CommandCall& call) { return dispatch(*ctx, call); };
}

}  // namespace vl::app
