// The main page as the program builds it, in the real web view at the main window's minimum
// size (300 x 280): the firmware banner shows its whole text, wrapped beside its buttons, and a
// CAN row's label is one text cut from its end, so its bitrate gives way before the adapter's
// name. Text measures are the web view's own, so this runs where the program runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ui_pages.hpp"

using vl::test::ShellFixture;
using vl::test::test_window;

// A namespace of its own: the unity build joins this file with the CAN monitor's layout test.
namespace main_page_layout {

constexpr const char* kLongName = "candleLight USB to CAN adapter";
constexpr const char* kShortName = "Dash";

// Reports, after each layout that changes something once the banner and both CAN rows are
// drawn, where their texts lie. Texts are found by their content, not by the page's markup.
constexpr const char* kProbe = R"JS(
  // The rectangle of text [from, from + length) of `node`'s text content.
  const textRect = (node, from, length) => {
    const range = document.createRange();
    let offset = 0;
    let started = false;
    const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      const end = offset + t.data.length;
      if (!started && from < end) {
        range.setStart(t, from - offset);
        started = true;
      }
      if (started && from + length <= end) {
        range.setEnd(t, from + length - offset);
        break;
      }
      offset = end;
    }
    const r = range.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
  };
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  };
  const lineCount = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  let last = '';
  const report = () => {
    const banner = document.querySelector('.fw-banner');
    const rows = [...document.querySelectorAll('.tree-can')];
    if (!banner || rows.length < 2) return;
    const text = banner.querySelector('.fw-banner-text');
    const can = rows.map((row) => {
      const label = row.querySelector('.tree-label');
      const all = label.textContent;
      const nameAt = all.indexOf(row.dataset.name);
      const rateAt = all.indexOf('500 kbps');
      return {
        text: all,
        label: box(label),
        scrollWidth: label.scrollWidth,
        clientWidth: label.clientWidth,
        nameStart: nameAt < 0 ? null : textRect(label, nameAt, 4),
        bitrate: rateAt < 0 ? null : textRect(label, rateAt, 8),
        open: box(row.querySelector('.can-open-btn')),
      };
    });
    const out = {
      width: innerWidth,
      height: innerHeight,
      banner: {
        box: box(banner),
        text: text.textContent,
        textBox: box(text),
        textRect: textRect(text, 0, text.textContent.length),
        lines: lineCount(text),
        scrollWidth: text.scrollWidth,
        clientWidth: text.clientWidth,
        scrollHeight: text.scrollHeight,
        clientHeight: text.clientHeight,
        update: box(banner.querySelector('.fw-banner-btn')),
        dismiss: box(banner.querySelector('.fw-banner-dismiss')),
      },
      rootTop: box(document.querySelector('.tree-root')).top,
      can,
    };
    const json = JSON.stringify(out);
    if (json === last) return;
    last = json;
    velmorandi.invoke('report', out);
  };
  const later = () => requestAnimationFrame(() => requestAnimationFrame(report));
  window.addEventListener('resize', later);
  new MutationObserver(later).observe(document.body, { childList: true, subtree: true, characterData: true });
)JS";

TEST(MainPageLayout, BannerAndCanRowsAtTheMinimumWindowSize) {
    auto pages = vl::test::ui_pages_with_probe("index.html", "app.js", kProbe);
    ASSERT_TRUE(pages) << pages.error();

    const std::string firmware =
        R"({"cached_version":"2.4.1","device_version":"2.3.0","update_available":true,)"
        R"("operation":"idle","notes":null})";
    const std::string report =
        std::string(R"({"can_devices":[)") + R"({"interface":"can0","name":")" + kLongName +
        R"(","bitrate":500000,"port":8080},)" + R"({"interface":"can1","name":")" + kShortName +
        R"(","bitrate":500000,"port":8081}]})";
    bool shown = false;

    ShellFixture f;
    f.start(*pages, [&](vl::shell::CommandCall& call) {
        if (call.name == "get_connection_status") {
            call.respond(R"({"state":"connected","host":"192.168.8.1","devices":[]})");
        } else if (call.name == "fetch_kelvo_status") {
            call.respond(vl::common::Json(report).dump());
        } else if (call.name == "get_firmware_status") {
            call.respond(firmware);
        } else if (call.name == "check_driver_installed") {
            call.respond("true");
        } else if (call.name == "list_attached_ports") {
            call.respond("[]");
        } else if (call.name == "show_window") {
            shown = true;
            call.respond("null");
        } else {
            return false;
        }
        return true;
    });
    auto window = test_window("main", "index.html", true);
    window.width = 300;
    window.height = 280;
    ASSERT_TRUE(f.shell->create_window(window));
    ASSERT_TRUE(f.shell->pump_until([&] { return shown; }, 60000)) << "the page never started";
    ASSERT_TRUE(f.shell->emit("firmware-update-available", firmware));

    std::optional<vl::common::Json> r;
    f.shell->pump_until(
        [&] {
            for (const auto& item : f.reports->all())
                if (item["width"] == 300 && item["height"] == 280) r = item;
            return r.has_value();
        },
        60000);
    ASSERT_TRUE(r) << "no layout at 300 x 280 with the banner and the CAN rows";
    SCOPED_TRACE(r->dump());
    const auto& b = (*r)["banner"];
    auto at = [](const vl::common::Json& j, const char* key) { return j[key].get<double>(); };

    // The banner: its whole text, within its box and the window, on more than one line, left of
    // its buttons, which stay in the window; the tree starts below it.
    EXPECT_EQ(b["text"], "Device firmware update available (v2.4.1)");
    EXPECT_LE(at(b, "scrollWidth"), at(b, "clientWidth"));
    EXPECT_LE(at(b, "scrollHeight"), at(b, "clientHeight"));
    EXPECT_GE(at(b["textRect"], "left"), at(b["textBox"], "left") - 0.5);
    EXPECT_LE(at(b["textRect"], "right"), at(b["textBox"], "right") + 0.5);
    EXPECT_LE(at(b["textRect"], "bottom"), at(b["box"], "bottom") + 0.5);
    EXPECT_GE(b["lines"].get<int>(), 2) << "wrapped beside its buttons";
    EXPECT_LE(at(b["textRect"], "right"), at(b["update"], "left"));
    EXPECT_GT(at(b["update"], "width"), 0);
    EXPECT_LE(at(b["dismiss"], "right"), 300.5);
    EXPECT_GE(at(b["update"], "top"), at(b["box"], "top"));
    EXPECT_LE(at(b["update"], "bottom"), at(b["box"], "bottom"));
    EXPECT_GE(at(*r, "rootTop"), at(b["box"], "bottom") - 0.5) << "the banner covers the tree";

    // CAN rows: the long label is one text cut at its end, so the name's start shows and the
    // bitrate is gone; the short one shows everything.
    const auto& cut = (*r)["can"][0];
    EXPECT_EQ(cut["text"], std::string("CAN0 ") + kLongName + " 500 kbps");
    EXPECT_GT(at(cut, "scrollWidth"), at(cut, "clientWidth")) << "the long label is not cut";
    ASSERT_TRUE(cut["nameStart"].is_object());
    EXPECT_GE(at(cut["nameStart"], "left"), at(cut["label"], "left") - 0.5);
    EXPECT_LE(at(cut["nameStart"], "right"), at(cut["label"], "right") + 0.5)
        << "the name's start is cut";
    ASSERT_TRUE(cut["bitrate"].is_object());
    EXPECT_GE(at(cut["bitrate"], "left"), at(cut["label"], "right") - 0.5)
        << "the bitrate shows while the name is cut";
    EXPECT_LE(at(cut["open"], "right"), 300.5);

    const auto& whole = (*r)["can"][1];
    EXPECT_EQ(whole["text"], std::string("CAN1 ") + kShortName + " 500 kbps");
    EXPECT_LE(at(whole, "scrollWidth"), at(whole, "clientWidth"));
    ASSERT_TRUE(whole["bitrate"].is_object());
    EXPECT_LE(at(whole["bitrate"], "right"), at(whole["label"], "right") + 0.5);
}

}  // namespace main_page_layout
