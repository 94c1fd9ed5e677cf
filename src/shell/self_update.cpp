#include "shell/self_update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "shell/minisign.hpp"

extern char** environ;

namespace vl::shell {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

using Sink = std::function<bool(const char*, std::size_t)>;

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    return sink(data, size * count) ? size * count : 0;
}

std::expected<void, std::string> https_get(const SelfUpdateConfig& config, const std::string& url,
                                           std::chrono::milliseconds timeout, Sink sink) {
    if (!url.starts_with("https://"))
        return std::unexpected("refusing a non-HTTPS address: " + url);
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return std::unexpected(std::string("HTTP client unavailable"));
    CurlHandle curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("HTTP client unavailable"));
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (!config.extra_ca_file.empty())
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, config.extra_ca_file.c_str());
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK)
        return std::unexpected(std::string(*error ? error : curl_easy_strerror(code)));
    return {};
}

std::vector<unsigned long> version_numbers(std::string_view v, std::string_view* pre) {
    std::vector<unsigned long> out;
    auto dash = v.find_first_of("-+");
    *pre = dash == std::string_view::npos ? std::string_view{} : v.substr(dash);
    if (!pre->empty() && pre->front() == '+') *pre = {};  // build metadata does not order
    v = v.substr(0, dash);
    while (true) {
        auto dot = v.find('.');
        auto n = common::parse_number<unsigned long>(v.substr(0, dot));
        if (!n) return {};
        out.push_back(*n);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

// The Base64 text decoded; text that is not Base64 comes back unchanged.
std::string decoded_or_same(const std::string& text) {
    std::vector<unsigned char> raw(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), "\n\r", &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return text;
    return std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& package) {
    ::chmod(package.c_str(), 0700);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string program = package.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected("Failed to start the installer: " + std::string(strerror(rc)));
    return {};
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view current) {
    std::string_view pre_a, pre_b;
    auto a = version_numbers(candidate, &pre_a);
    auto b = version_numbers(current, &pre_b);
    if (a.empty() || b.empty()) return false;
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    if (a != b) return a > b;
    if (pre_a.empty() != pre_b.empty()) return pre_a.empty();
    return pre_a > pre_b;
}

std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    std::string_view json, const SelfUpdateConfig& config) {
    auto doc = common::parse_json_strict(json);
    if (!doc) return std::unexpected("invalid update manifest: " + doc.error());
    const auto& d = *doc;
    if (!d.is_object() || !d.contains("version") || !d["version"].is_string())
        return std::unexpected(std::string("invalid update manifest: no version"));
    UpdateInfo info;
    info.version = d["version"].get<std::string>();
    if (!info.version.empty() && info.version.front() == 'v') info.version.erase(0, 1);
    if (!is_newer_version(info.version, config.current_version)) return std::nullopt;
    if (d.contains("notes") && d["notes"].is_string()) info.notes = d["notes"].get<std::string>();
    auto platforms = d.find("platforms");
    if (platforms == d.end() || !platforms->is_object() || !platforms->contains(config.platform))
        return std::nullopt;  // nothing for this platform yet
    const auto& entry = (*platforms)[config.platform];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
        !entry.contains("signature") || !entry["signature"].is_string())
        return std::unexpected(std::string("invalid update manifest: incomplete platform entry"));
    info.url = entry["url"].get<std::string>();
    info.signature = entry["signature"].get<std::string>();
    return info;
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(
    const SelfUpdateConfig& config) {
    std::string body;
    auto fetched = https_get(config, config.manifest_url, config.manifest_timeout,
                             [&](const char* data, std::size_t n) {
                                 if (body.size() + n > (1u << 20)) return false;
                                 body.append(data, n);
                                 return true;
                             });
    if (!fetched) return std::unexpected(fetched.error());
    return parse_update_manifest(body, config);
}

std::expected<void, std::string> download_and_install(const SelfUpdateConfig& config,
                                                      const UpdateInfo& update,
                                                      const PackageStarter& start) {
    // The signature is accepted either as the signature file's text or as its Base64 form.
    std::string signature = update.signature;
    if (!signature.starts_with("untrusted comment:")) signature = decoded_or_same(signature);
    auto key = parse_minisign_public_key(decoded_or_same(config.public_key));
    if (!key) return std::unexpected("update key unusable: " + key.error());

    std::error_code ec;
    std::filesystem::create_directories(config.download_dir, ec);
    if (ec) return std::unexpected("cannot create " + config.download_dir.string());
    auto package = config.download_dir / ("velmorandi-link-" + update.version + ".run");
    std::filesystem::remove(package, ec);
    int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot write " + package.string());
    auto fetched = https_get(config, update.url, config.download_timeout,
                             [&](const char* data, std::size_t n) {
                                 while (n > 0) {
                                     ssize_t w = ::write(fd, data, n);
                                     if (w <= 0) return false;
                                     data += w;
                                     n -= static_cast<std::size_t>(w);
                                 }
                                 return true;
                             });
    bool closed = ::close(fd) == 0;
    if (!fetched || !closed) {
        std::filesystem::remove(package, ec);
        return std::unexpected(fetched ? "cannot write " + package.string() : fetched.error());
    }
    auto verified = verify_minisign_file(*key, package, signature);
    if (!verified) {
        std::filesystem::remove(package, ec);
        return std::unexpected(verified.error());
    }
    return start ? start(package) : spawn_detached(package);
}

}  // namespace vl::shell
