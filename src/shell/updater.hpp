#pragma once
// What the pages' self-update operations call. The program's updater implements it; with none
// installed the pages hear "no update".
#include <expected>
#include <optional>
#include <string>

namespace vl::shell {

struct AvailableUpdate {
    std::string version;          // the release server's version
    std::string current_version;  // the running program's
    std::optional<std::string> notes;
    std::optional<std::string> date;
};

class Updater {
  public:
    virtual ~Updater() = default;
    // Both block (network, files); the shell runs them off the main thread, one at a time.
    virtual std::expected<std::optional<AvailableUpdate>, std::string> check() = 0;
    // Downloads the update found by the last check, verifies its signature and starts it.
    virtual std::expected<void, std::string> download_and_install() = 0;
};

}  // namespace vl::shell
