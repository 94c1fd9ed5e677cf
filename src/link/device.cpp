/*
 * Runs the bundled USB/IP tool as a child process and turns its runs into the answers the pages
 * get. usbip_exe_path finds the tool afresh on each call, and run_usbip bounds one run and maps a
 * time-out or failed start to text. tool_answer and run_failure turn exit codes and run errors
 * into results and log them. The driver check prefers a version probe, which may be one EarlyProbe
 * started ahead and only the first check takes, and falls back to a driver file check. The command
 * bodies at the end wrap these results as JSON text.
 */
#include "link/device.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/bus_id.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/deadline.hpp"

namespace vl::link {
namespace {

constexpr std::string_view kLog = "velmorandi_link::device";

// The exit-code rule shared by attach and detach. A failure reaches the page only as a passing
// message, so the log keeps it too; `what` names the run there.
std::expected<std::string, std::string> tool_answer(const runtime::ProcessOutput& output,
                                                    std::string_view failure_prefix,
                                                    std::string_view what) {
    // Exit code 0 answers the trimmed standard output, and bytes that are not UTF-8 are replaced
    // rather than failing the run.
    if (output.exit_code == 0)
        return std::string(common::trim(common::utf8_lossy(output.stdout_bytes)));
    // Standard error is preferred for the detail. When the tool wrote nothing there, its standard
    // output serves instead, so a tool that reports on stdout still gives a reason.
    const std::string detail =
        common::utf8_lossy(output.stderr_bytes.empty() ? output.stdout_bytes : output.stderr_bytes);
    const std::string_view text = common::trim(detail);
    log::warn(kLog, "[usbip] {} failed with exit code {}{}{}", what, output.exit_code,
              text.empty() ? "" : ": ", text);
    // The page gets the untrimmed detail after the prefix, while the log line above uses the
    // trimmed text. For example, exit 1 with stderr "no such device\n" logs "...: no such device"
    // and answers "usbip attach failed: no such device\n".
    return std::unexpected(fmt::format("{}{}", failure_prefix, detail));
}

// The answer of a run that did not end on its own (time-out, no start, a failed read).
std::unexpected<std::string> run_failure(std::string_view what, std::string error) {
    log::warn(kLog, "[usbip] {} failed: {}", what, error);
    return std::unexpected(std::move(error));
}

runtime::ProcessCommand usbip_command(std::filesystem::path tool, std::vector<std::string> args) {
    return runtime::ProcessCommand{std::move(tool), std::move(args)};
}

}  // namespace

std::expected<std::filesystem::path, std::string> usbip_exe_path(const runtime::AppHandle& app) {
    auto dir = app.resource_dir();
    if (dir.empty())
        return std::unexpected(std::string(
            "Failed to resolve resource dir: the program's folder could not be determined"));
    auto path = dir / "resources" / platform::usbip_tool_file_name();
    std::error_code ec;
    // A status error or a definite not-found counts as missing. A path of any other type passes
    // this check.
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) {
        log::warn(kLog, "[usbip] Bundled usbip.exe not found at {}", path.string());
        return std::unexpected(std::string("usbip.exe not found \u2014 reinstall Velmorandi Link"));
    }
    return path;
}

asio::awaitable<std::expected<runtime::ProcessOutput, std::string>> run_usbip(
    runtime::ProcessCommand command, std::string timeout_message,
    std::chrono::steady_clock::duration timeout) {
    // A null standard input means the tool never waits on console input.
    command.stdin_mode = runtime::StdinMode::Null;
    auto result = co_await runtime::run_process(std::move(command), timeout);
    if (result) co_return std::move(*result);
    // Only a time-out gets the caller's own message; any other run error is wrapped with the
    // process error's text.
    if (result.error().kind == runtime::ProcessErrorKind::TimedOut)
        co_return std::unexpected(std::move(timeout_message));
    co_return std::unexpected(fmt::format("Failed to run usbip.exe: {}", result.error().message));
}

bool probe_usbip_version(const std::filesystem::path& tool) {
    // A failure to start and a non-zero exit both count as false.
    auto result = runtime::run_process_blocking({tool, {"version"}, runtime::StdinMode::Null});
    return result && result->exit_code == 0;
}

std::shared_ptr<EarlyProbe> EarlyProbe::start(const runtime::AppHandle& app) {
    auto early = std::make_shared<EarlyProbe>();
    auto tool = usbip_exe_path(app);
    // Without the tool, the result is fixed to false at once, so take() still hands out a job that
    // answers immediately.
    if (!tool) {
        std::promise<bool> none;
        none.set_value(false);
        early->result_ = none.get_future().share();
        return early;
    }
    // The promise is shared because the pool job outlives start(). The future is shared so that
    // result_ and every copy handed out by take() read the same value.
    auto promise = std::make_shared<std::promise<bool>>();
    early->result_ = promise->get_future().share();
    runtime::default_blocking_pool().submit([promise, tool = std::move(*tool)] {
        bool answer = false;
        try {
            answer = probe_usbip_version(tool);
        } catch (...) {
            answer = false;  // a probe that throws finds no driver
        }
        promise->set_value(answer);
    });
    return early;
}

std::move_only_function<bool()> EarlyProbe::take() {
    std::lock_guard lock(mutex_);
    // exchange marks the probe taken and returns the old flag, so exactly one caller gets the job
    // under the mutex. Later callers get an empty function, and is_usbip_driver_installed then
    // probes afresh.
    if (std::exchange(taken_, true)) return {};
    // The job blocks on get() until the pool job sets the value. It holds its own copy of the
    // shared future, so it does not depend on this object.
    return [result = result_] { return result.get(); };
}

asio::awaitable<bool> is_usbip_driver_installed(runtime::AppHandle& app,
                                                std::chrono::steady_clock::duration probe_wait,
                                                std::string driver_location,
                                                std::move_only_function<bool()> early) {
    if (early) {
        // Any answer other than true falls through to the file check, including a false or no
        // answer within probe_wait.
        if (co_await runtime::run_blocking_within(std::move(early), probe_wait) == true)
            co_return true;
    } else if (auto tool = usbip_exe_path(app)) {
        auto probe = [tool = std::move(*tool)] { return probe_usbip_version(tool); };
        if (co_await runtime::run_blocking_within(std::move(probe), probe_wait) == true)
            co_return true;
    }
    // This is reached when the probe answered false, did not answer in time, or the tool is
    // missing; then the driver file check decides.
    co_return platform::usbip_driver_present(driver_location);
}

asio::awaitable<std::expected<std::vector<AttachedPort>, std::string>> usbip_list_ports(
    runtime::AppHandle& app, std::chrono::steady_clock::duration timeout) {
    auto tool = usbip_exe_path(app);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    auto command = usbip_command(*tool, {"port"});
    auto output = co_await run_usbip(std::move(command),
                                     std::string("usbip port listing timed out (15s)"), timeout);
    if (!output) co_return std::unexpected(std::move(output.error()));
    // The listing is parsed from standard output without looking at the exit code.
    co_return parse_usbip_port_list(common::utf8_lossy(output->stdout_bytes));
}

asio::awaitable<std::expected<std::string, std::string>> usbip_attach(
    runtime::AppHandle& app, std::string host, std::string busid,
    std::chrono::steady_clock::duration timeout) {
    // The bus ID is checked before the tool is located, so a malformed ID is refused even when the
    // tool is missing.
    if (auto valid = common::check_bus_id(busid); !valid) co_return std::unexpected(valid.error());
    auto tool = usbip_exe_path(app);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    const std::string what = fmt::format("attach of {} from {}", busid, host);
    auto command = usbip_command(*tool, {"attach", "-r", std::move(host), "-b", busid});
    auto output = co_await run_usbip(std::move(command),
                                     std::string("usbip attach timed out (15s)"), timeout);
    if (!output) co_return run_failure(what, std::move(output.error()));
    co_return tool_answer(*output, "usbip attach failed: ", what);
}

asio::awaitable<std::expected<std::string, std::string>> usbip_detach(
    runtime::AppHandle& app, std::uint32_t port, std::chrono::steady_clock::duration timeout) {
    auto tool = usbip_exe_path(app);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    const std::string what = fmt::format("detach of port {}", port);
    auto command = usbip_command(*tool, {"detach", "-p", std::to_string(port)});
    auto output = co_await run_usbip(std::move(command),
                                     std::string("usbip detach timed out (15s)"), timeout);
    if (!output) co_return run_failure(what, std::move(output.error()));
    co_return tool_answer(*output, "usbip detach failed: ", what);
}

asio::awaitable<DeviceAnswer> check_driver_installed(runtime::AppHandle& app,
                                                     std::chrono::steady_clock::duration probe_wait,
                                                     std::string driver_location,
                                                     std::move_only_function<bool()> early) {
    bool installed = co_await is_usbip_driver_installed(app, probe_wait, std::move(driver_location),
                                                        std::move(early));
    // The answer is the JSON literal true or false, as text.
    co_return std::string(installed ? "true" : "false");
}

asio::awaitable<DeviceAnswer> list_attached_ports(runtime::AppHandle& app,
                                                  std::chrono::steady_clock::duration timeout) {
    auto ports = co_await usbip_list_ports(app, timeout);
    if (!ports) co_return std::unexpected(std::move(ports.error()));
    co_return attached_ports_to_json(*ports);
}

asio::awaitable<DeviceAnswer> attach_device(
    runtime::AppHandle& app, runtime::SharedHandle<ConnectionStatus> connection_status,
    std::string busid, std::chrono::steady_clock::duration timeout) {
    // The host is copied out of the shared status at call time, so the run uses that host even if
    // the status changes during the attach.
    std::string host =
        connection_status->with([](const ConnectionStatus& status) { return status.host; });
    auto answer = co_await usbip_attach(app, std::move(host), std::move(busid), timeout);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The tool's trimmed output reaches the page quoted as a JSON string.
    co_return common::json_string(*answer);
}

asio::awaitable<DeviceAnswer> detach_device(runtime::AppHandle& app, std::uint32_t port,
                                            std::chrono::steady_clock::duration timeout) {
    auto answer = co_await usbip_detach(app, port, timeout);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return common::json_string(*answer);
}

}  // namespace vl::link
