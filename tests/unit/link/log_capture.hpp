/*
 * Sends the vl::log output into memory for as long as one object lives, so a test can check which
 * records were written. The constructor installs a sink that appends each formatted line under a
 * mutex. The destructor puts back a default configuration. messages() splits the stored lines
 * again into level, target and message.
 */
#pragma once
// Captures the log records written while it lives ("[stamp LEVEL target] message").
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace vl::test::fake {

class LogCapture {
  public:
    explicit LogCapture(std::string filter = "debug") {
        vl::log::configure({filter, std::string("never"),
                            [this](std::string_view line) {
                                std::lock_guard lock(mutex_);
                                lines_.emplace_back(line);
                            },
                            false});
    }
    ~LogCapture() { vl::log::configure({}); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The messages of the records with `level` ("INFO", ...) and `target`, in order.
    std::vector<std::string> messages(std::string_view level, std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            std::string_view rest(line);
            auto space = rest.find(' ');
            auto close = rest.find("] ");
            if (space == std::string_view::npos || close == std::string_view::npos) continue;
            // For "[t INFO a::b] hi" plus a newline: the first space follows the stamp, head is
            // "INFO a::b", word takes its first word and name its last, and message is "hi" once
            // the newline is removed.
            std::string_view head = rest.substr(space + 1, close - space - 1);
            auto gap = head.find(' ');
            std::string_view word = head.substr(0, gap);
            std::string_view name = head.substr(head.find_last_of(' ') + 1);
            std::string_view message = rest.substr(close + 2);
            if (message.ends_with('\n')) message.remove_suffix(1);
            if (word == level && name == target) out.emplace_back(message);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vl::test::fake
