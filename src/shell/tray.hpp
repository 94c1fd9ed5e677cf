#pragma once
// The notification-area icon with its menu (an XEmbed status icon: it reports which button
// was pressed or released, which the toggle on the left release needs).
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

struct TrayEvent {
    enum class Kind { Click, DoubleClick };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Down;
};

struct MenuItem {
    std::string id;
    std::string text;
};

struct TrayConfig {
    std::span<const unsigned char> icon_rgba;
    int icon_size = 0;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;  // else the menu opens on the right button's press
    std::function<void(const TrayEvent&)> on_tray_event;
    std::function<void(std::string_view item_id)> on_menu_event;
};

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
