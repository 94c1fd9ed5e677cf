/*
 * Adapts the shell's self-update functions to the Updater interface. check asks for an update and
 * remembers the result, and download_and_install installs the remembered one, so a check must have
 * found an update first. The mutex guards only that remembered result, and both network calls run
 * without holding it.
 */
#include "app/self_updater.hpp"

#include <mutex>

#include "app_config.hpp"
#include "shell/self_update.hpp"

namespace vl::app {
namespace {

class SelfUpdater final : public shell::Updater {
  public:
    explicit SelfUpdater(shell::SelfUpdateConfig config) : config_(std::move(config)) {}

    std::expected<std::optional<shell::AvailableUpdate>, std::string> check() override {
        auto found = shell::check_for_update(config_);
        if (!found) return std::unexpected(found.error());
        std::lock_guard lock(mutex_);
        // Overwritten on every successful check, so a later check that finds nothing clears an
        // earlier find; a failed check returns before this and leaves it as it was.
        found_ = *found;
        if (!found_) return std::nullopt;
        return shell::AvailableUpdate{
            found_->version, config_.current_version,
            found_->notes.empty() ? std::nullopt : std::optional(found_->notes), std::nullopt};
    }

    std::expected<void, std::string> download_and_install() override {
        std::optional<shell::UpdateInfo> update;
        {
            std::lock_guard lock(mutex_);
            update = found_;
        }
        // Works on the copy taken under the lock above.
        if (!update) return std::unexpected(std::string("no update available"));
        return shell::download_and_install(config_, *update);
    }

  private:
    const shell::SelfUpdateConfig config_;
    std::mutex mutex_;
    std::optional<shell::UpdateInfo> found_;
};

}  // namespace

std::shared_ptr<shell::Updater> make_self_updater(std::filesystem::path download_dir) {
    shell::SelfUpdateConfig config;
    config.manifest_url = config::kUpdateManifestUrl;
    config.public_key = config::kUpdatePublicKey;
    config.current_version = config::kVersion;
    config.download_dir = std::move(download_dir);
    return std::make_shared<SelfUpdater>(std::move(config));
}

}  // namespace vl::app
