/*
 * Shows a tray icon from a square RGBA image, with an optional menu, and reports its button events
 * through TrayEvent. Tray::create checks the image, builds the menu and icon, and connects the
 * button and item handlers to the Parts record holding the config, the GTK objects and the item
 * ids. Tray owns Parts; its destructor disconnects the icon's handlers before releasing icon and
 * menu.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>

#include <optional>

#include "common/log.hpp"
#include "shell/log_target.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the one tray API that reports button events.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace vl::shell {

// Heap strings keep each id's address, the activate handler's data, fixed as the vector grows.
struct Tray::Parts {
    TrayConfig config;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::unique_ptr<std::string>> item_ids;
};

namespace {

// Where clicks can reach the icon only once a tray host holds it; the records tell when.
void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer) {
    if (gtk_status_icon_is_embedded(icon)) log::debug(kLogTarget, "tray icon embedded");
}

void on_menu_mapped(GtkWidget*, gpointer) {
    log::debug(kLogTarget, "tray menu shown");
}

// GDK numbers left, middle and right 1 to 3; other buttons go unhandled.
std::optional<TrayEvent::Button> button_of(guint button) {
    switch (button) {
        case 1:
            return TrayEvent::Button::Left;
        case 2:
            return TrayEvent::Button::Middle;
        case 3:
            return TrayEvent::Button::Right;
        default:
            return std::nullopt;
    }
}

// A double click arrives as two GDK_BUTTON_PRESS events then a GDK_2BUTTON_PRESS, so the handler
// sees Click, Click, DoubleClick and the menu pops on the plain presses only; a triple press is
// consumed unreported.
gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* parts = static_cast<Tray::Parts*>(data);
    const auto button = button_of(event->button);
    if (!button) return FALSE;
    // menu_on_left_click moves the menu from the right button to the left.
    const bool menu_button = parts->config.menu_on_left_click ? *button == TrayEvent::Button::Left
                                                              : *button == TrayEvent::Button::Right;
    if (menu_button && event->type == GDK_BUTTON_PRESS && parts->menu)
        gtk_menu_popup_at_pointer(GTK_MENU(parts->menu), reinterpret_cast<GdkEvent*>(event));
    if (parts->config.on_tray_event) {
        TrayEvent tray_event;
        tray_event.kind = event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick
                                                           : TrayEvent::Kind::Click;
        tray_event.button = *button;
        tray_event.state = TrayEvent::State::Down;
        if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
            parts->config.on_tray_event(tray_event);
    }
    // Known buttons are consumed even with no handler set.
    return TRUE;
}

// Every release of a known button is reported as Click Up, double clicks included.
gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* parts = static_cast<Tray::Parts*>(data);
    const auto button = button_of(event->button);
    if (!button || !parts->config.on_tray_event) return FALSE;
    parts->config.on_tray_event({TrayEvent::Kind::Click, *button, TrayEvent::State::Up});
    return TRUE;
}

void on_item(GtkMenuItem* menu_item, gpointer id) {
    // Parts comes from the object data set in create, the id from the handler's data.
    auto* owner = static_cast<Tray::Parts*>(g_object_get_data(G_OBJECT(menu_item), "vl-tray"));
    if (owner && owner->config.on_menu_event)
        owner->config.on_menu_event(*static_cast<std::string*>(id));
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayConfig config) {
    auto parts = std::make_unique<Parts>();
    parts->config = std::move(config);
    const TrayConfig& c = parts->config;
    // 16 pixels need 16 × 16 × 4 = 1024 bytes; the size test rejects zero, which an empty image
    // would pass, and negative sizes.
    if (c.icon_rgba.size() != static_cast<std::size_t>(c.icon_size) * c.icon_size * 4 ||
        c.icon_size <= 0)
        return std::unexpected(std::string("tray icon image is not square RGBA"));

    if (!c.menu.empty()) {
        parts->menu = gtk_menu_new();
        // ref_sink owns the parentless menu; the destructor destroys it and drops this reference.
        g_object_ref_sink(parts->menu);
        for (const auto& item : c.menu) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            parts->item_ids.push_back(std::make_unique<std::string>(item.id));
            g_object_set_data(G_OBJECT(widget), "vl-tray", parts.get());
            g_signal_connect(widget, "activate", G_CALLBACK(on_item), parts->item_ids.back().get());
            gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), widget);
            gtk_widget_show(widget);
        }
        g_signal_connect(parts->menu, "map", G_CALLBACK(on_menu_mapped), nullptr);
    }

    // g_bytes_new copies the pixels; pixbuf and icon hold their own references, so the local ones
    // drop at once.
    GBytes* bytes = g_bytes_new(c.icon_rgba.data(), c.icon_rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, c.icon_size,
                                                  c.icon_size, c.icon_size * 4);
    g_bytes_unref(bytes);
    parts->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (!parts->icon) return std::unexpected(std::string("failed to create the tray icon"));
    gtk_status_icon_set_tooltip_text(parts->icon, c.tooltip.c_str());
    gtk_status_icon_set_title(parts->icon, c.tooltip.c_str());
    g_signal_connect(parts->icon, "button-press-event", G_CALLBACK(on_press), parts.get());
    g_signal_connect(parts->icon, "button-release-event", G_CALLBACK(on_release), parts.get());
    g_signal_connect(parts->icon, "notify::embedded", G_CALLBACK(on_embedded), nullptr);
    gtk_status_icon_set_visible(parts->icon, TRUE);
    return std::unique_ptr<Tray>(new Tray(std::move(parts)));
}

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Tray::~Tray() {
    if (parts_->icon) {
        // Handlers go first so no button event reaches Parts once it is freed.
        g_signal_handlers_disconnect_by_data(parts_->icon, parts_.get());
        g_object_unref(parts_->icon);
    }
    if (parts_->menu) {
        gtk_widget_destroy(parts_->menu);
        g_object_unref(parts_->menu);
    }
}

}  // namespace vl::shell

G_GNUC_END_IGNORE_DEPRECATIONS
