// What a page may reach: only the program's own pages load in its windows, only its own
// documents reach the bridge, and only sane window sizes reach GTK.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../link/log_capture.hpp"
#include "loopback_server.hpp"
#include "shell_fixture.hpp"

using vl::common::Json;
using vl::test::ShellFixture;
using vl::test::test_window;
using vl::test::TestPages;

namespace {

// Wraps a body in a small complete document with a fixed head, so every test page is well formed
// HTML with a title and a UTF-8 charset.
std::string html(const std::string& body) {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>t</title>"
           "</head><body>" +
           body + "</body></html>";
}

std::string with_port(std::string text, std::uint16_t port) {
    for (auto at = text.find("%PORT%"); at != std::string::npos; at = text.find("%PORT%"))
        text.replace(at, 6, std::to_string(port));
    return text;
}

}  // namespace

// One page tries five ways to reach an outside server. Each of the four navigations must leave a
// refusal line in the log, and the server must end up with no connection at all, not even one
// opened by a preconnect.
TEST(ShellOrigin, PagesStayOnTheAppOriginAndOutsideServersSeeNothing) {
    // The server answers any connection with a tiny HTML reply. Only its connection count matters
    // here, and that count stays zero when the shell stops every attempt.
    vl::test::LoopbackServer server([](asio::ip::tcp::socket& socket) {
        vl::test::write_all(socket, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nout");
    });
    TestPages pages;
    // Two links point at the loopback server: a plain one, and one aimed at a named target, which
    // would open a new browsing context.
    pages.add("/nav.html",
              html(with_port("<a id=\"away\" href=\"http://127.0.0.1:%PORT%/link\">a</a>"
                             "<a id=\"named\" target=\"elsewhere\" "
                             "href=\"http://127.0.0.1:%PORT%/named\">n</a>"
                             "<script src=\"nav.js\"></script>",
                             server.port())));
    // Each step tries one route out: an injected frame, a link click, a named-target click, a
    // location assignment and a preconnect link. The page reports 'ready' only after its listeners
    // are set, so the test emits steps only after that report.
    pages.add("/nav.js", with_port(R"JS(
      const outside = 'http://127.0.0.1:%PORT%/';
      const steps = {
        frame: () => {
          const f = document.createElement('iframe');
          f.src = outside + 'frame';
          document.body.appendChild(f);
        },
        link: () => document.getElementById('away').click(),
        named: () => document.getElementById('named').click(),
        self: () => { location.href = outside + 'self'; },
        hint: () => {
          const l = document.createElement('link');
          l.rel = 'preconnect';
          l.href = outside;
          document.head.appendChild(l);
          velmorandi.invoke('report', { hinted: true });
        },
      };
      velmorandi.listen('step', (name) => steps[name]());
      velmorandi.listen('where', () => velmorandi.invoke('report', { at: location.href }));
      velmorandi.invoke('report', { ready: true });
    )JS",
                                   server.port()));
    // Captures the shell target's logs at warn level, where refusals are written. Each step below
    // looks for its own exact refusal line.
    vl::test::fake::LogCapture log("velmorandi_link::shell=warn");
    ShellFixture f;
    // Nothing in the page's policy stops a frame: the shell alone must.
    f.base_policy = "default-src 'self'; script-src 'self'; frame-src *";
    f.start(pages);
    // The policy must be set before start, or the window would be served without the permissive
    // frame-src.
    ASSERT_TRUE(f.shell->create_window(test_window("main", "nav.html")));
    ASSERT_TRUE(f.wait_report("ready"));

    const std::string outside = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (const std::string step : {"frame", "link", "named", "self"}) {
        SCOPED_TRACE(step);
        const std::string refused = "window main: navigation to " + outside + step + " refused";
        ASSERT_TRUE(f.shell->emit("step", Json(step).dump()));
        // Pumps the loop until the refusal line appears. On failure, all captured log lines are
        // printed to show what was refused instead.
        EXPECT_TRUE(f.shell->pump_until(
            [&] {
                const auto lines = log.messages("WARN", "velmorandi_link::shell");
                return std::find(lines.begin(), lines.end(), refused) != lines.end();
            },
            20000))
            << Json(log.lines()).dump();
    }
    // A preconnect hint, or the one WebKit makes for a clicked link, would open a connection
    // to the outside server although no navigation goes there; it comes late, so give it a
    // moment to show.
    ASSERT_TRUE(f.shell->emit("step", Json("hint").dump()));
    // 'hinted' is reported right after the link element is appended, so the hint has been
    // requested by the time this returns.
    ASSERT_TRUE(f.wait_report("hinted"));
    // The result is ignored: this is only a grace period that ends early if a late connection
    // shows up. The count is checked at the end.
    f.shell->pump_until([&] { return server.connections() > 0; }, 1000);
    // The payload is the JSON text null; the page answers with its current address.
    ASSERT_TRUE(f.shell->emit("where", "null"));
    auto report = f.wait_report("at");
    ASSERT_TRUE(report);
    // After all the steps the page is still its own document, so none of the navigations took it
    // away.
    EXPECT_EQ((*report)["at"], "app://localhost/nav.html");
    EXPECT_EQ(server.connections(), 0);
}

// The frame is sandboxed with scripts but without same-origin, which gives it an opaque origin
// even though its document comes from the app. It must find no way into the bridge.
TEST(ShellOrigin, AFrameOfAnotherOriginCannotReachTheBridge) {
    TestPages pages;
    pages.add("/top.html", html("<script src=\"top.js\"></script>"));
    // The top page forwards every message from the frame to the report command, along with the
    // sender's origin.
    pages.add("/top.js", R"JS(
      window.addEventListener('message', (e) =>
        velmorandi.invoke('report', { frame: JSON.parse(e.data), origin: e.origin }));
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts';  // the app's own page, but an origin of its own
      f.src = 'frame.html';
      document.addEventListener('DOMContentLoaded', () => document.body.appendChild(f));
    )JS");
    // The frame tries three routes: the injected API object, a direct post to the script message
    // handler carrying a forged origin field, and a 'velmorandi:call' event dispatched on the top
    // window. Each outcome is recorded and posted to the parent.
    pages.add("/frame.html", html(R"(<script>(async () => {
      const out = { api: typeof window.velmorandi };
      const call = (args) => JSON.stringify({ kind: 'invoke', cmd: 'report', args, origin: 'app://localhost' });
      try {
        await window.webkit.messageHandlers.velmorandi.postMessage(call({ from: 'frame' }));
        out.handler = 'reached';
      } catch (e) { out.handler = 'unreachable'; }
      try {
        top.dispatchEvent(new CustomEvent('velmorandi:call', { detail: '1 ' + call({ from: 'relay' }) }));
        out.relay = 'dispatched';
      } catch (e) { out.relay = 'refused'; }
      parent.postMessage(JSON.stringify(out), '*');
    })();</script>)"));
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "top.html")));
    auto report = f.wait_report("frame");
    ASSERT_TRUE(report) << Json(f.reports->all()).dump();
    // An origin of "null" confirms the sandbox gave the frame an origin of its own.
    EXPECT_EQ((*report)["origin"], "null");
    EXPECT_EQ((*report)["frame"],
              Json::parse(R"({"api":"undefined","handler":"unreachable","relay":"refused"})"));
    // The predicate is always false, so this pumps the loop for the full time, giving any relayed
    // call a chance to arrive.
    f.shell->pump_until([] { return false; }, 200);  // a relayed call would have landed by now
    // No report carries "from", so neither the direct handler post nor the relayed event reached
    // the report command.
    EXPECT_FALSE(f.reports->find("from")) << Json(f.reports->all()).dump();
}

// Each case asks for a hidden window with one bad or good dimension. The error names the offending
// option and its range: 1 to 16384 for sizes, 0 to 16384 for minimums.
TEST(ShellWindows, APageCanCreateWindowsOnlyOfSizesAScreenCanShow) {
    TestPages pages;
    pages.add("/blank.html", html(""));
    pages.add("/index.html", html("<script src=\"sizes.js\"></script>"));
    // 'text' shows that a numeric string is not coerced. 'largest' shows that both ends of each
    // range are accepted: width 16384, height 1 and minWidth 0.
    pages.add("/sizes.js", R"JS((async () => {
      const cases = [
        ['huge', { width: 1e300 }],
        ['negative', { height: -5 }],
        ['zero', { width: 0 }],
        ['nan', { width: NaN }],
        ['text', { height: '500' }],
        ['min-negative', { minWidth: -1 }],
        ['min-huge', { minHeight: 1e10 }],
        ['fits', { width: 480, height: 700, minWidth: 400, minHeight: 550 }],
        ['largest', { width: 16384, height: 1, minWidth: 0 }],
      ];
      const out = {};
      for (const [label, options] of cases) {
        try {
          await velmorandi.window.create(label, Object.assign({ url: 'blank.html', visible: false }, options));
          out[label] = 'created';
        } catch (e) { out[label] = e.message; }
      }
      velmorandi.invoke('report', { sizes: out });
    })();)JS");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "index.html")));
    auto report = f.wait_report("sizes");
    ASSERT_TRUE(report);
    const std::string sizes = "must be a number from 1 to 16384";
    const std::string minimums = "must be a number from 0 to 16384";
    EXPECT_EQ((*report)["sizes"], Json({
                                      {"huge", "window option width " + sizes},
                                      {"negative", "window option height " + sizes},
                                      {"zero", "window option width " + sizes},
                                      {"nan", "window option width " + sizes},
                                      {"text", "window option height " + sizes},
                                      {"min-negative", "window option minWidth " + minimums},
                                      {"min-huge", "window option minHeight " + minimums},
                                      {"fits", "created"},
                                      {"largest", "created"},
                                  }));
    // A rejected request leaves no window behind, and an accepted one exists under its label.
    EXPECT_FALSE(f.shell->has_window("huge"));
    EXPECT_TRUE(f.shell->has_window("fits"));
}
