/*
 * Checks for, downloads and starts program updates. check_for_update fetches the manifest over
 * HTTPS, at most 1 MiB of it, and parse_update_manifest keeps a strictly newer, well-formed
 * version with this platform's package address and signature. download_and_install checks the
 * version again, decodes the signature and public key, and opens a per-user download folder
 * through open_private_dir, which refuses any folder on the way that another user could change. It
 * then streams the package into a new file there under a size limit and verifies its minisign
 * signature and trusted comment against the release. Only once the path still names the checked
 * file is the package started by path; every failure after the file is created removes it.
 */
#include "shell/self_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "net/https_client.hpp"
#include "platform/app_data.hpp"
#include "platform/os_error.hpp"
#include "shell/minisign.hpp"

// Passed to posix_spawn so the installer inherits this process's environment.
extern char** environ;

namespace vl::shell {
namespace {

using Sink = std::function<bool(const char*, std::size_t)>;

// on_status accepts every status; on_chunk hands each chunk to the sink, and a false from the sink
// stops the transfer.
class SinkReader : public net::HttpsReader {
  public:
    explicit SinkReader(Sink sink) : sink_(std::move(sink)) {}
    bool on_status(long) override { return true; }
    bool on_chunk(std::string_view chunk) override { return sink_(chunk.data(), chunk.size()); }

  private:
    Sink sink_;
};

// The system's roots (and the tests' extra CA); a reader's stop fails the request.
std::expected<void, std::string> https_get(const SelfUpdateConfig& config, const std::string& url,
                                           std::chrono::milliseconds timeout, Sink sink) {
    if (!url.starts_with("https://"))
        return std::unexpected("refusing a non-HTTPS address: " + url);
    constexpr std::size_t kChunk = 16384;  // what the library hands over at most at once
    net::HttpsRequest request{
        url, timeout, kChunk, kChunk, {net::HttpsTrust::Roots::System, config.extra_ca_file}, true};
    SinkReader reader(std::move(sink));
    auto fetched = net::https_get(request, reader);
    if (fetched) return {};
    const auto& failure = fetched.error();
    // The detailed text is preferred and the general description is used only when there is no
    // detail.
    if (failure.no_client) return std::unexpected(std::string("HTTP client unavailable"));
    return std::unexpected(failure.detail.empty() ? failure.description : failure.detail);
}

// Splits at the first '-' or '+': "1.2.3-beta" gives {1, 2, 3} with "-beta" in `pre`, and "1.2+7"
// gives {1, 2} with an empty `pre`. Any part that does not parse as a number gives an empty
// vector.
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
    if (text.empty()) return text;  // the decoder needs a real buffer
    // Decoded Base64 is never longer than its text, so a buffer the size of the text always
    // suffices.
    std::vector<unsigned char> raw(text.size());
    std::size_t length = 0;
    // Line breaks inside the text are skipped, so wrapped Base64 decodes too.
    if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), "\n\r", &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return text;
    return std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
}

// Owns one descriptor, -1 meaning none; moving transfers it, and close() reports whether closing
// succeeded and leaves the holder empty (on an empty holder it reports failure).
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string os_error(const std::string& what) {
    return what + ": " + platform::os_error_text(errno);
}

// Why another user could change what lies in the open folder `fd`, or none. A parent may be
// root's, and root's sticky folders (as /tmp) are shared safely; the update folder itself must
// be the user's own and closed to others.
std::optional<std::string> exposed(int fd, const std::filesystem::path& folder, bool own) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error("cannot open " + folder.string());
    // Writable by the group or by others.
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (own) {
        if (st.st_uid != ::geteuid()) return std::string("it belongs to another user");
        if (writable) return std::string("other users can write to it");
        return std::nullopt;
    }
    // Folders above may belong to the user or to root; any other owner is refused.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "the folder " + folder.string() + " above it belongs to another user";
    // A folder above that others can write is accepted only when root owns it and it has the
    // sticky bit, as /tmp does.
    if (writable && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0))
        return "other users can write to the folder " + folder.string() + " above it";
    return std::nullopt;
}

struct PrivateDir {
    UniqueFd fd;
    // The fd is open on the target folder itself.
    std::filesystem::path path;  // the folder reached, without links
};

// Opens the folder, creating it and its missing parents for the user alone, only when no
// other user can put, change or swap anything on the way to it: every folder from the root
// down is checked. Links above the folder are resolved first and the resolved path is walked
// without following any; everything after works through the open folder and that path.
std::expected<PrivateDir, std::string> open_private_dir(const std::filesystem::path& dir) {
    // An empty path is what update_download_dir gives when no cache folder was found.
    if (dir.empty())
        return std::unexpected(
            std::string("no folder for update downloads: neither XDG_CACHE_HOME nor HOME is set"));
    auto refuse = [&](const std::string& why) {
        return std::unexpected("refusing the update folder " + dir.string() + ": " + why);
    };
    // Normalizing can leave a trailing slash, as "/home/u/.cache/x/updates/" gives an empty
    // filename; taking the parent yields "/home/u/.cache/x/updates".
    auto target = dir.lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    if (!target.is_absolute() || target == target.root_path())
        return refuse("it is not a folder of its own under the root");

    // `missing` collects the names to create, the target first: with /home/u/.cache present but
    // x/updates absent, it holds {updates, x}, and `existing` ends at /home/u/.cache.
    std::vector<std::filesystem::path> missing{target.filename()};
    auto existing = target.parent_path();
    struct stat st {};
    while (existing != existing.root_path() && ::lstat(existing.c_str(), &st) != 0 &&
           errno == ENOENT) {
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    // Links are resolved only in the part that exists; the part still missing is created below
    // with mkdirat and holds no links.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(existing.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::unexpected(os_error("cannot open " + existing.string()));

    // The walk starts at the root folder, which is checked like any other folder above the target.
    std::filesystem::path walked = "/";
    UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return std::unexpected(os_error("cannot open /"));
    if (auto why = exposed(at.get(), walked, false)) return refuse(*why);
    // Each step creates the folder with mode 0700 if asked (EEXIST is tolerated), opens it
    // relative to the previous folder without following a link, and checks it; the strict own
    // check applies only to the target.
    auto step = [&](const std::filesystem::path& name, bool create,
                    bool own) -> std::optional<std::string> {
        walked /= name;
        if (create && ::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return os_error("cannot create " + walked.string());
        UniqueFd next(
            ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return os_error("cannot open the update folder " + dir.string());
        if (auto why = exposed(next.get(), walked, own))
            return "refusing the update folder " + dir.string() + ": " + *why;
        at = std::move(next);
        return std::nullopt;
    };
    // The resolved existing part: nothing is created here and none of it needs to be the user's
    // own.
    for (const auto& name : std::filesystem::path(resolved.get()).relative_path())
        if (auto failed = step(name, false, false)) return std::unexpected(*failed);
    // Missing folders are created from the top down; the last one reached is missing[0], the
    // target, so only it must be the user's own and closed to others.
    for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        if (auto failed = step(*name, true, name + 1 == missing.rend()))
            return std::unexpected(*failed);
    return PrivateDir{std::move(at), walked};
}

// Starts the package as its own session with only descriptors 0 to 2 open, an empty signal mask
// and every signal at its default; argv holds only the path.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& package) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Only the standard streams reach the installer and, through it, the new instance; signals
    // start from their defaults, whatever the thread that starts it had.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Each setup call runs only if the previous one succeeded, so the first failing code is the
    // one reported.
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    std::string program = package.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // A child that another thread forks while the package is still open for writing holds
    // that descriptor until its own exec; the kernel refuses to run the file meanwhile.
    for (int attempt = 0; rc == 0 && attempt < 20; ++attempt) {
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn and its setup calls return the error code instead of setting errno, hence
    // strerror(rc).
    if (rc != 0)
        return std::unexpected("Failed to start the installer: " + std::string(strerror(rc)));
    return {};
}

}  // namespace

// With the cache folder "/home/u/.cache" and identifier "x" this gives "/home/u/.cache/x/updates";
// without a cache folder it gives an empty path.
std::filesystem::path update_download_dir(std::string_view app_identifier) {
    auto base = platform::user_cache_dir();
    if (!base) return {};
    return *base / app_identifier / "updates";
}

// Accepts digits separated by single dots, optionally followed by '-' and a non-empty run of
// letters, digits, dots and dashes: "1.2.3" and "1.2.3-rc.1" pass, while "1..2", "1.2-" and
// "1.2+b" fail. No slash can pass, so the package file name built from a version stays one name
// inside the folder.
bool is_valid_version(std::string_view version) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto dash = version.find('-');
    std::string_view release = version.substr(0, dash);
    if (release.empty() || release.front() == '.' || release.back() == '.' ||
        release.find("..") != std::string_view::npos)
        return false;
    for (char c : release)
        if (!is_digit(c) && c != '.') return false;
    if (dash == std::string_view::npos) return true;
    std::string_view pre = version.substr(dash + 1);
    if (pre.empty()) return false;
    for (char c : pre)
        if (!is_digit(c) && !is_letter(c) && c != '.' && c != '-') return false;
    return true;
}

// A version that does not parse is never newer. The shorter list is padded with zeros, so "1.2"
// equals "1.2.0". With equal numbers a release beats a pre-release ("1.2.0" over "1.2.0-rc1"), and
// two pre-releases compare as text, so "-beta" is newer than "-alpha".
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
    // A leading "v" is dropped: "v1.4.0" is read as "1.4.0".
    if (!info.version.empty() && info.version.front() == 'v') info.version.erase(0, 1);
    if (!is_valid_version(info.version))
        return std::unexpected(std::string("invalid update manifest: bad version"));
    // An old or equal version is no update, and is returned before the platform entry is looked
    // at, so a broken entry in such a manifest is not an error.
    if (!is_newer_version(info.version, config.current_version)) return std::nullopt;
    if (d.contains("notes") && d["notes"].is_string()) info.notes = d["notes"].get<std::string>();
    auto platforms = d.find("platforms");
    // No entry for this platform means no update, but an entry that is present and malformed is an
    // error.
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
                                 // Past 1 MiB the sink returns false, which stops the transfer and
                                 // makes https_get fail.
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
    // The version is checked again here because it goes into the package file name and into the
    // signed comment compared below.
    if (!is_valid_version(update.version))
        return std::unexpected(std::string("invalid update version"));
    if (!is_newer_version(update.version, config.current_version))
        return std::unexpected("the update is not newer than the running version " +
                               config.current_version);
    // The signature is accepted either as the signature file's text or as its Base64 form.
    std::string signature = update.signature;
    // Text beginning as a signature file is used as it is; anything else is Base64-decoded if it
    // can be, and kept unchanged if not.
    if (!signature.starts_with("untrusted comment:")) signature = decoded_or_same(signature);
    auto key = parse_minisign_public_key(decoded_or_same(config.public_key));
    if (!key) return std::unexpected("update key unusable: " + key.error());

    auto dir = open_private_dir(config.download_dir);
    if (!dir) return std::unexpected(dir.error());
    const std::string name = "velmorandi-link-" + update.version + ".run";
    const std::filesystem::path package = dir->path / name;
    // Removes the file through the open folder's descriptor, so it is the entry in the checked
    // folder that goes, whatever the path leads to by now.
    auto discard = [&](std::string error) -> std::unexpected<std::string> {
        ::unlinkat(dir->fd.get(), name.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    ::unlinkat(dir->fd.get(), name.c_str(), 0);
    UniqueFd file(::openat(dir->fd.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(os_error("cannot write " + package.string()));

    std::uint64_t received = 0;
    bool too_large = false, write_failed = false;
    auto fetched = https_get(config, update.url, config.download_timeout,
                             [&](const char* data, std::size_t n) {
                                 // Comparing against the room left cannot overflow, since
                                 // `received` never exceeds the limit: with a limit of 100, 90
                                 // received and a 20-byte chunk, 20 is more than 10 and the
                                 // download stops.
                                 if (n > config.max_package_bytes - received) {
                                     too_large = true;
                                     return false;
                                 }
                                 received += n;
                                 // Partial writes are retried from where they stopped; a write of
                                 // 0 counts as a failure so the loop cannot spin.
                                 while (n > 0) {
                                     ssize_t w = ::write(file.get(), data, n);
                                     if (w <= 0) {
                                         write_failed = true;
                                         return false;
                                     }
                                     data += w;
                                     n -= static_cast<std::size_t>(w);
                                 }
                                 return true;
                             });
    // These flags are tested before `fetched`, because a sink's stop also fails the request, with
    // a less specific message.
    if (too_large)
        return discard("the update package is larger than the limit of " +
                       std::to_string(config.max_package_bytes) + " bytes");
    if (write_failed) return discard("cannot write " + package.string());
    if (!fetched) return discard(fetched.error());

    // The signed trusted comment binds the package to its release: an older package signed
    // with the same key cannot pass for the version the unsigned manifest claims.
    auto comment = verify_minisign(*key, file.get(), signature);
    if (!comment) return discard(comment.error());
    // For version "1.4.0" the signed comment must read exactly "version:1.4.0
    // file:velmorandi-link-1.4.0.run".
    if (*comment != "version:" + update.version + " file:" + name)
        return discard("the update package is signed for another release");

    // The installer is a script and reads itself by its path, so it is started by path; the
    // path must still lead to the checked file, and no writable descriptor may stay open.
    struct stat checked {
    }, at_path{};
    // The mode becomes executable for the user alone; closing drops the writable descriptor so it
    // cannot keep the file from running, and a failed close is a failure too.
    if (::fchmod(file.get(), 0700) != 0 || ::fstat(file.get(), &checked) != 0 || !file.close())
        return discard(os_error("cannot prepare " + package.string()));
    // The path is looked at without following a link and must lead to the same device and inode
    // the open descriptor had.
    if (::lstat(package.c_str(), &at_path) != 0 || at_path.st_dev != checked.st_dev ||
        at_path.st_ino != checked.st_ino)
        return discard("the update package changed after its check");
    // A starter given by the caller replaces spawn_detached.
    return start ? start(package) : spawn_detached(package);
}

}  // namespace vl::shell
