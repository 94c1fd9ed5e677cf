/*
 * Wi-Fi helpers for the link: the SSID comes from the device's status page JSON and is accepted
 * only as printable ASCII. Rejoining a network and reading signal quality run platform tools as
 * blocking processes. get_signal_quality moves that blocking read onto a pool and renders it as
 * text.
 */
#include "link/wifi.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "link/kelvo_web.hpp"
#include "platform/wifi_tool.hpp"
#include "runtime/process.hpp"

namespace vl::link {

// Accepts 1 to 32 bytes of printable ASCII other than a double quote; a 33-byte name or one
// holding a tab is rejected.
bool is_valid_ssid(std::string_view ssid) {
    if (ssid.empty() || ssid.size() > 32) return false;
    for (char c : ssid)
        if (c < 0x20 || c > 0x7e || c == '"') return false;
    return true;
}

// No page, invalid JSON, a non-object document, a missing or non-string "ssid", or text that fails
// is_valid_ssid: each gives nullopt.
std::optional<std::string> lookup_device_ssid(const std::string& host, SsidLookup lookup) {
    auto body = get_status_page(web_target(host, lookup.port, lookup.timeout));
    if (!body) return std::nullopt;
    // The last of repeated members counts here.
    auto document = common::parse_json_document(*body);
    if (!document || !document->is_object()) return std::nullopt;
    auto ssid = document->find("ssid");
    if (ssid == document->end() || !ssid->is_string()) return std::nullopt;
    const auto& text = ssid->get_ref<const std::string&>();
    if (!is_valid_ssid(text)) return std::nullopt;
    return text;
}

void reconnect_wifi(const std::string& ssid) {
    // The join command's outcome is ignored.
    auto join = platform::wifi_join_run(ssid);
    (void)runtime::run_process_blocking({join.program, std::move(join.args)});
}

std::optional<std::uint8_t> read_signal_quality() {
    auto query = platform::wifi_signal_run();
    auto run = runtime::run_process_blocking({query.program, std::move(query.args)});
    // A tool that failed to start or exited non-zero gives no reading.
    if (!run || run->exit_code != 0) return std::nullopt;
    const std::string output = common::utf8_lossy(run->stdout_bytes);
    // The platform's tool decides the output format, and with it the parser.
    return platform::wifi_signal_report() == platform::SignalReport::Netsh
               ? parse_netsh_signal_quality(output)
               : parse_nmcli_signal_quality(output);
}

asio::awaitable<std::string> get_signal_quality(runtime::BlockingPool& pool) {
    auto job = [] { return read_signal_quality(); };
    auto quality = co_await runtime::run_blocking(std::move(job), pool);
    // No reading and a reading of 0 both become "null"; otherwise the number in decimal, so 73
    // gives "73".
    if (!quality || !*quality) co_return std::string("null");
    co_return std::to_string(
        **quality);  // NOLINT(bugprone-unchecked-optional-access): checked above
}

}  // namespace vl::link
