#pragma once
// Shared fixtures of the unit tests: temporary folders, a recording application handle,
// and (through waiting.hpp) the waits and coroutine runs.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_handle.hpp"
#include "waiting.hpp"

namespace vl::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Points XDG_RUNTIME_DIR at a new folder `parent`/runtime, closed to others as a real one is.
void use_private_runtime_dir(const std::filesystem::path& parent);

// The user's data folder for one test: on Linux XDG_DATA_HOME pointed at a fresh folder; on
// Windows, where the roaming application data folder cannot be moved, an application
// identifier of this test alone, whose folder there goes with the object.
class DataHome {
  public:
    DataHome();
    ~DataHome();
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;
    const std::string& app_identifier() const { return app_identifier_; }
    // The firmware cache of that identifier.
    std::filesystem::path cache_dir() const { return data_ / app_identifier_ / "firmware"; }
    // Leaves the process without a data folder; false where the system always has one.
    static bool take_away();
    // Undoes take_away().
    void bring_back() const;

  private:
    TempDir temp_;
    std::filesystem::path data_;
    std::string app_identifier_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Writes an executable shell script.
void write_script(const std::filesystem::path& path, std::string_view body);

// A listening socket on 127.0.0.1 at a port the system picks, which it stores in `port`;
// throws "<owner>: cannot listen" when that fails.
int listen_loopback(std::uint16_t& port, std::string_view owner);

struct EmittedEvent {
    std::string event;
    std::string payload;
};

class RecordingAppHandle : public shell::ShellHandle {
  public:
    std::expected<void, std::string> emit(std::string_view event,
                                          std::string json_payload) override;
    std::filesystem::path resource_dir() const override { return resource_dir_; }
    std::optional<std::filesystem::path> app_data_dir() const override { return app_data_dir_; }
    bool has_window(std::string_view) const override { return true; }
    bool show_window(std::string_view label) override {
        shown_.emplace_back(label);
        return true;
    }
    std::vector<std::string> shown_;
    void request_exit(int code) override { exit_code_ = code; }

    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(std::string_view name) const;
    void clear();

    std::filesystem::path resource_dir_;
    std::optional<std::filesystem::path> app_data_dir_;
    std::optional<int> exit_code_;
    bool fail_emit_ = false;

  private:
    mutable std::mutex mutex_;
    std::vector<EmittedEvent> events_;
};

}  // namespace vl::test
