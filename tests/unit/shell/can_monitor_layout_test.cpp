// The CAN monitor page as the program builds it, in the real web view: its button grid must
// follow the window when the user narrows it. A layout engine may size grid tracks from what a
// cell measured before (its height times its aspect ratio), which a headless browser does not
// show, so this runs where the program runs. Also at the window's sizes: the activity log
// follows its new rows, and every section stays reachable with the daemon down.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "ui_pages.hpp"

using vl::test::ShellFixture;
using vl::test::test_window;
using vl::test::TestPages;
using vl::test::toplevel_titled;
using vl::test::ui_pages_with_probe;

namespace {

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

// Opens the CAN monitor for port 8080 at its opening size; answers its window's title.
std::optional<std::string> open_monitor(ShellFixture& f) {
    auto config = test_window("can-monitor-8080", "can-monitor.html?port=8080", true);
    config.width = 480;
    config.height = 700;
    if (!f.shell->create_window(config)) return std::nullopt;
    return config.title;
}

bool at_size(const vl::common::Json& r, int width, int height) {
    return r["width"] == width && r["height"] == height;
}

}  // namespace

TEST(CanMonitorLayout, ButtonGridFollowsTheWindowDownToItsMinimumSize) {
    for (int buttons : {15, 8}) {
        SCOPED_TRACE(std::to_string(buttons) + " buttons");
        auto pages = ui_pages_with_probe("can-monitor.html", "can-monitor.js", kProbe);
        ASSERT_TRUE(pages) << pages.error();
        const std::string status =
            R"({"num_buttons":)" + std::to_string(buttons) + R"(,"bus_state":"active"})";
        std::string config = R"({"buttons":[)";
        for (int i = 0; i < buttons; ++i)
            config += std::string(i ? "," : "") + R"({"mode":"momentary"})";
        config += "]}";

        ShellFixture f;
        f.start(*pages, [&](vl::shell::CommandCall& call) {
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
        const auto title = open_monitor(f);
        ASSERT_TRUE(title);

        // The first layout at that size after the reports seen so far.
        auto layout_at = [&](int width, int height) {
            return f.report_after(f.reports->size(), [&](const vl::common::Json& r) {
                return at_size(r, width, height) && r["cells"] == buttons;
            });
        };
        ASSERT_TRUE(layout_at(480, 700)) << "the page never drew its grid at 480 x 700";
        GtkWindow* window = toplevel_titled(*title);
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

// Reports, after each layout that follows a change of the log or a resize, where the newest row
// is against the log's visible area, with a count of the log's changes seen so far.
constexpr const char* kLogProbe = R"JS(
  let changes = 0;
  const log = document.getElementById('activity-log');
  const report = () => {
    const last = log.lastElementChild;
    if (!last) return;
    const top = log.getBoundingClientRect().top + log.clientTop;
    const r = last.getBoundingClientRect();
    velmorandi.invoke('report', {
      width: innerWidth,
      height: innerHeight,
      changes,
      rows: log.children.length,
      scrolls: log.scrollHeight > log.clientHeight,
      inView: r.top >= top - 0.5 && r.bottom <= top + log.clientHeight + 0.5,
    });
  };
  const later = () => requestAnimationFrame(() => requestAnimationFrame(report));
  window.addEventListener('resize', later);
  new MutationObserver(() => {
    changes += 1;
    later();
  }).observe(log, { childList: true });
)JS";

// Shrunk while rows came in, the log once stayed on old rows for good: every new row must scroll
// the log to its end.
TEST(CanMonitorLayout, LogKeepsFollowingNewRowsThroughAResizeToTheMinimumAndBack) {
    auto pages = ui_pages_with_probe("can-monitor.html", "can-monitor.js", kLogProbe);
    ASSERT_TRUE(pages) << pages.error();
    // Every status read flips all twenty buttons: twenty new rows each 500 ms.
    int reads = 0;
    ShellFixture f;
    f.start(*pages, [&](vl::shell::CommandCall& call) {
        if (call.name != "fetch_can_api") return false;
        if (call.args_json.find("config") != std::string::npos) {
            call.respond(std::string(R"("{\"buttons\":[]}")"));
            return true;
        }
        const bool lit = ++reads % 2 == 0;
        std::string buttons;
        for (int i = 0; i < 20; ++i)
            buttons += std::string(i ? "," : "") + (lit ? "true" : "false");
        const std::string status =
            R"({"num_buttons":20,"bus_state":"active","buttons":[)" + buttons + "]}";
        call.respond(vl::common::Json(status).dump());
        return true;
    });
    const auto title = open_monitor(f);
    ASSERT_TRUE(title);

    auto full = f.report_after(
        0, [](const vl::common::Json& r) { return at_size(r, 480, 700) && r["scrolls"] == true; });
    ASSERT_TRUE(full) << "the log never filled beyond its height at 480 x 700";
    EXPECT_EQ((*full)["inView"], true) << full->dump();
    GtkWindow* window = toplevel_titled(*title);
    ASSERT_NE(window, nullptr);
    for (auto [width, height] : {std::pair{400, 550}, {480, 700}}) {
        gtk_window_resize(window, width, height);
        auto resized = f.report_after(f.reports->size(), [&](const vl::common::Json& r) {
            return at_size(r, width, height);
        });
        ASSERT_TRUE(resized) << "no layout at " << width << " x " << height;
        // Three more reads at this size.
        const int changes = (*resized)["changes"].get<int>();
        for (int more = 1; more <= 3; ++more) {
            auto r = f.report_after(f.reports->size(), [&](const vl::common::Json& x) {
                return at_size(x, width, height) && x["changes"].get<int>() >= changes + more;
            });
            ASSERT_TRUE(r) << "no new rows at " << width << " x " << height;
            EXPECT_EQ((*r)["inView"], true)
                << "read " << more << " at " << width << " x " << height << ": " << r->dump();
        }
    }
}

// Reports, after each layout that follows a resize or a change of the banner or the help text,
// whether the content overflows and can be scrolled, and where the Bus Stats end against the
// content's visible area once the content is scrolled to its end.
constexpr const char* kSectionsProbe = R"JS(
  const content = document.querySelector('.can-monitor-content');
  const report = () => {
    const help = document.getElementById('help-text');
    const banner = document.getElementById('status-banner');
    const overflows = content.scrollHeight > content.clientHeight + 1;
    const scrollable = ['auto', 'scroll'].includes(getComputedStyle(content).overflowY);
    // As far as a user can scroll: nowhere unless the content scrolls.
    content.scrollTop = scrollable ? content.scrollHeight : 0;
    const box = content.getBoundingClientRect();
    const sections = [...content.querySelectorAll('.can-section')];
    velmorandi.invoke('report', {
      width: innerWidth,
      height: innerHeight,
      helpShown: help.checkVisibility(),
      bannerShown: banner.checkVisibility(),
      overflows,
      scrollable,
      contentBottom: box.top + content.clientTop + content.clientHeight,
      windowBottom: innerHeight,
      statsBottom: sections.at(-1).getBoundingClientRect().bottom,
      log: document.getElementById('activity-log').getBoundingClientRect().height,
    });
    content.scrollTop = 0;
  };
  const later = () => requestAnimationFrame(() => requestAnimationFrame(report));
  window.addEventListener('resize', later);
  new MutationObserver(later).observe(content, { attributes: true, subtree: true, attributeFilter: ['hidden', 'class'] });
)JS";

// At 400 x 550 with the daemon down, the banner and the help text once pushed the
// Bus Stats out of the window and the page did not scroll. The Bus Stats must be reachable: in
// view, or, where the sections cannot fit with the log at its 80 px, by scrolling the content.
TEST(CanMonitorLayout, EverySectionStaysReachableAtTheMinimumSizeWithTheDaemonDown) {
    auto pages = ui_pages_with_probe("can-monitor.html", "can-monitor.js", kSectionsProbe);
    ASSERT_TRUE(pages) << pages.error();
    ShellFixture f;
    f.start(*pages, [&](vl::shell::CommandCall& call) {
        if (call.name == "fetch_can_api") {
            call.respond(std::unexpected(std::string("Connection refused (os error 111)")));
            return true;
        }
        if (call.name == "fetch_kelvo_status") {
            call.respond(std::string(R"("{}")"));
            return true;
        }
        return false;
    });
    const auto title = open_monitor(f);
    ASSERT_TRUE(title);

    auto check = [&](std::size_t seen, int width, int height) {
        auto r = f.report_after(seen, [&](const vl::common::Json& x) {
            return at_size(x, width, height) && x["helpShown"] == true && x["bannerShown"] == true;
        });
        ASSERT_TRUE(r) << "no layout with the banner and help at " << width << " x " << height;
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ": " + r->dump());
        EXPECT_LE((*r)["statsBottom"].get<double>(), (*r)["contentBottom"].get<double>() + 0.5);
        EXPECT_LE((*r)["contentBottom"].get<double>(), (*r)["windowBottom"].get<double>() + 0.5);
        EXPECT_GE((*r)["log"].get<double>(), 79.5);
        // The content scrolls only where the sections cannot fit.
        EXPECT_EQ((*r)["overflows"], width == 400 && height == 550);
    };
    check(0, 480, 700);
    GtkWindow* window = toplevel_titled(*title);
    ASSERT_NE(window, nullptr);
    for (auto [width, height] : {std::pair{400, 550}, {480, 700}}) {
        const std::size_t seen = f.reports->size();
        gtk_window_resize(window, width, height);
        check(seen, width, height);
    }
}
