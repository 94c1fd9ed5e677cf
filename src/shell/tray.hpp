#pragma once
// The notification-area icon with its menu (an XEmbed status icon: it reports which button
// was pressed or released, which the toggle on the left release needs).
#include <expected>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace vl::shell {

class Tray {
  public:
    static std::expected<std::unique_ptr<Tray>, std::string> create(TrayConfig config);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Parts;

  private:
    explicit Tray(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace vl::shell
