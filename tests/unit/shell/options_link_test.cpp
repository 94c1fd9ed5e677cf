// The options page's web-site link as the program builds it (the embedded pages, with the
// build's WEBSITE_URL), in the real web view with the link-opening service's script, clicked
// with a real mouse click: it shows the build's address and one click opens it once, through
// `open_url`, or when that fails through the web view's new browsing context.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/embedded.hpp"
#include "shell_fixture.hpp"
#include "ui_pages.hpp"

using vl::common::Json;
using vl::test::ShellFixture;
using vl::test::test_window;
using vl::test::TestPages;

namespace {

const std::string kBuiltSite = VL_WEBSITE_URL;

// What the link shows: the address without "https://" and without a trailing slash.
std::string shown_address(std::string url) {
    if (url.starts_with("https://")) url.erase(0, 8);
    if (url.ends_with('/')) url.pop_back();
    return url;
}

// Runs in the page's world before its module: reports where the link is once the page has
// loaded and been laid out, each click once every listener has seen it, and each window.open
// once the web view has handled it (the call asks the program synchronously).
constexpr const char* kLinkProbe = R"JS(
  const nativeOpen = window.open;
  window.open = function (...args) {
    const opened = nativeOpen.apply(this, args);
    velmorandi.invoke('report', { windowOpen: { url: String(args[0]), target: String(args[1]) } });
    return opened;
  };
  window.addEventListener('click', (e) =>
    velmorandi.invoke('report', { clicked: { trusted: e.isTrusted, cancelled: e.defaultPrevented } }));
  window.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => {
    const link = document.getElementById('website-link');
    const r = link.getBoundingClientRect();
    velmorandi.invoke('report', { link: { text: link.textContent, href: link.getAttribute('href'),
      x: r.left + r.width / 2, y: r.top + r.height / 2 } });
  })));
)JS";

// The embedded pages as the program serves them, the options page with the probe added.
TestPages built_pages_with_probe() {
    TestPages pages;
    for (const auto& asset : vl::app::embedded_pages()) {
        auto plain = vl::shell::decompress_asset(asset);
        if (!plain) throw std::runtime_error(plain.error());
        if (asset.path == "/options.html" &&
            !vl::test::add_script_before_body_end(*plain, "link-probe.js"))
            throw std::runtime_error("options.html has no body end");
        pages.add(std::string(asset.path), *plain, std::string(asset.script_sources));
    }
    pages.add("/link-probe.js", kLinkProbe);
    return pages;
}

int toplevel_count() {
    GList* all = gtk_window_list_toplevels();
    const int count = static_cast<int>(g_list_length(all));
    g_list_free(all);
    return count;
}

// A press and a release of the first button at (x, y) of the web view, as GTK hands a user's
// click to it: the page sees a trusted click made with a user gesture.
void click_view(GtkWidget* view, double x, double y) {
    GdkWindow* target = gtk_widget_get_window(view);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(target, &origin_x, &origin_y);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.x_root = origin_x + x;
        event->button.y_root = origin_y + y;
        event->button.button = 1;
        event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// The options window over the built pages; `open_url` answers null or fails, as told. Every
// call of `open_url` and every open request of the link-opening service is counted.
struct OptionsWindow {
    TestPages pages = built_pages_with_probe();  // the shell serves from it while it runs
    ShellFixture f;
    std::vector<std::string> commanded;  // the `url` of each open_url call
    std::vector<std::string> serviced;   // each address the link-opening service opened
    Json link;

    explicit OptionsWindow(bool open_url_fails) {
        f.start(
            pages,
            [this, open_url_fails](vl::shell::CommandCall& call) {
                if (call.name != "open_url") return false;
                auto args = vl::common::parse_json_strict(call.args_json);
                commanded.push_back(args && (*args)["url"].is_string() ? (*args)["url"] : "?");
                if (open_url_fails)
                    call.respond(std::unexpected(std::string("Failed to open URL")));
                else
                    call.respond(std::string("null"));
                return true;
            },
            nullptr,
            [this](std::string_view url) -> std::expected<void, std::string> {
                serviced.emplace_back(url);
                return {};
            });
        auto config = test_window("options", "options.html", true);
        config.title = "Options";
        config.width = 280;
        config.height = 330;
        config.resizable = false;
        if (auto created = f.shell->create_window(config); !created)
            throw std::runtime_error(created.error());
        auto report = f.wait_report("link");
        if (!report) throw std::runtime_error("the options page never reported its link");
        link = (*report)["link"];
    }

    void click_link() {
        GtkWindow* window = vl::test::toplevel_titled("Options");
        ASSERT_NE(window, nullptr);
        click_view(gtk_bin_get_child(GTK_BIN(window)), link["x"].get<double>(),
                   link["y"].get<double>());
    }
};

}  // namespace

TEST(OptionsPageLink, ShowsAndOpensTheAddressTheBuildWasConfiguredWith) {
    // The test builds (debug and asan presets) are configured with a WEBSITE_URL of their own.
    OptionsWindow w(false);
    EXPECT_EQ(w.link["text"], shown_address(kBuiltSite));
    EXPECT_EQ(w.link["href"], kBuiltSite);
    w.click_link();
    ASSERT_TRUE(w.f.wait_report("clicked"));
    EXPECT_EQ(w.commanded, std::vector<std::string>{kBuiltSite});
}

TEST(OptionsPageLink, OneClickOpensTheSiteOnceThroughOpenUrl) {
    OptionsWindow w(false);
    w.click_link();
    // Reported after every listener of the click has run: any open request of the click has
    // reached the program before it.
    auto clicked = w.f.wait_report("clicked");
    ASSERT_TRUE(clicked);
    EXPECT_EQ((*clicked)["clicked"], Json::parse(R"({"trusted":true,"cancelled":true})"));
    EXPECT_EQ(w.commanded, std::vector<std::string>{kBuiltSite});
    EXPECT_EQ(w.serviced, std::vector<std::string>{});
    EXPECT_FALSE(w.f.reports->find("windowOpen"));
}

TEST(OptionsPageLink, OneClickOpensTheSiteOnceWhenOpenUrlFails) {
    OptionsWindow w(true);
    const int windows = toplevel_count();
    w.click_link();
    ASSERT_TRUE(w.f.wait_report("clicked"));
    // The page's fallback: window.open, reported once the web view has handled it.
    auto opened = w.f.wait_report("windowOpen");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["windowOpen"], Json({{"url", kBuiltSite}, {"target", "_blank"}}));
    EXPECT_EQ(w.commanded, std::vector<std::string>{kBuiltSite});
    EXPECT_EQ(w.serviced, std::vector<std::string>{kBuiltSite});
    EXPECT_EQ(toplevel_count(), windows) << "the new browsing context became a window";
}
