// The CAN monitor page as the program builds it, in the real web view: its button grid must
// follow the window when the user narrows it. A layout engine may size grid tracks from what a
// cell measured before (its height times its aspect ratio), which a headless browser does not
// show, so this runs where the program runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <sstream>

#include "shell/script_bundle.hpp"
#include "shell_fixture.hpp"

using vl::test::ShellFixture;
using vl::test::test_window;
using vl::test::TestPages;

namespace {

const std::string kUi = std::string(VL_SOURCE_DIR) + "/ui/";

std::optional<std::string> read_ui(std::string_view name) {
    std::ifstream in(kUi + std::string(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reports the window's inner size and where the grid's cells end, after each layout that
// follows a resize, once the grid has its cells.
constexpr const char* kProbe = R"JS(
  const report = () => {
    const cells = [...document.querySelectorAll('.can-btn-cell')];
    if (cells.length === 0) return;
    const pad = parseFloat(getComputedStyle(document.querySelector('.can-monitor-content')).paddingRight);
    velmorandi.invoke('report', {
      width: innerWidth,
      height: innerHeight,
      contentRight: innerWidth - pad,
      cells: cells.length,
      right: Math.max(...cells.map((c) => c.getBoundingClientRect().right)),
    });
  };
  const later = () => requestAnimationFrame(() => requestAnimationFrame(report));
  window.addEventListener('resize', later);
  new MutationObserver(later).observe(document.getElementById('btn-grid'), { childList: true, subtree: true });
)JS";

GtkWindow* toplevel_titled(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        if (t && title == t) found = w;
    }
    g_list_free(all);
    return found;
}

}  // namespace

TEST(CanMonitorLayout, ButtonGridFollowsTheWindowDownToItsMinimumSize) {
    auto html = read_ui("can-monitor.html");
    auto script = vl::shell::bundle_module("can-monitor.js", read_ui);
    auto css = read_ui("styles.css");
    ASSERT_TRUE(html && css);
    ASSERT_TRUE(script) << script.error();
    const auto end = html->rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    html->insert(end, "<script src=\"probe.js\"></script>\n");

    for (int buttons : {15, 8}) {
        SCOPED_TRACE(std::to_string(buttons) + " buttons");
        TestPages pages;
        pages.add("/can-monitor.html", *html);
        pages.add("/can-monitor.js", *script);
        pages.add("/styles.css", *css);
        pages.add("/probe.js", kProbe);
        const std::string status =
            R"({"num_buttons":)" + std::to_string(buttons) + R"(,"bus_state":"active"})";
        std::string config = R"({"buttons":[)";
        for (int i = 0; i < buttons; ++i)
            config += std::string(i ? "," : "") + R"({"mode":"momentary"})";
        config += "]}";

        ShellFixture f;
        f.start(pages, [&](vl::shell::CommandCall& call) {
            if (call.name == "fetch_can_api") {
                call.respond(vl::common::Json(call.args_json.find("config") != std::string::npos
                                                  ? config
                                                  : status)
                                 .dump());
                return true;
            }
            if (call.name == "fetch_kelvo_status") {
                call.respond(std::string("\"{}\""));
                return true;
            }
            return false;
        });
        auto config_window = test_window("can-monitor-8080", "can-monitor.html?port=8080", true);
        config_window.width = 480;
        config_window.height = 700;
        ASSERT_TRUE(f.shell->create_window(config_window));

        // The first layout at that size after the reports seen so far.
        auto layout_at = [&](int width, int height) -> std::optional<vl::common::Json> {
            const std::size_t seen = f.reports->size();
            std::optional<vl::common::Json> found;
            f.shell->pump_until(
                [&] {
                    const auto all = f.reports->all();
                    for (std::size_t i = seen; i < all.size() && !found; ++i)
                        if (all[i]["width"] == width && all[i]["height"] == height &&
                            all[i]["cells"] == buttons)
                            found = all[i];
                    return found.has_value();
                },
                20000);
            return found;
        };
        ASSERT_TRUE(layout_at(480, 700)) << "the page never drew its grid at 480 x 700";
        GtkWindow* window = toplevel_titled(config_window.title);
        ASSERT_NE(window, nullptr);
        // Each time narrower and lower at once from the opening size, as a drag of the window's
        // corner does.
        for (auto [width, height] : {std::pair{400, 550}, {480, 700}, {440, 550}, {480, 700}}) {
            gtk_window_resize(window, width, height);
            auto r = layout_at(width, height);
            ASSERT_TRUE(r) << "no layout at " << width << " x " << height;
            EXPECT_LE((*r)["right"].get<double>(), (*r)["contentRight"].get<double>() + 0.5)
                << "at " << width << " x " << height << ": " << r->dump();
        }
    }
}
