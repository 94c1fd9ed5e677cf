/*
 * Runs the shell against a real web view and checks what pages see: bridge replies and errors,
 * events sent from other threads, script hashes and style nonces in the content policy, what paths
 * get served, hidden pages' timers, closing windows, outside links, local storage that outlives a
 * killed process, and the updater. Each test builds in-memory pages with TestPages and starts a
 * ShellFixture, optionally with a command handler, an updater and a link opener. It then opens
 * windows and waits for the JSON objects that pages send through the 'report' command. Where a
 * test checks that something must not happen, it first pumps the loop for a fixed time with an
 * always-false predicate.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shell_fixture.hpp"

using vl::common::Json;
using vl::test::ShellFixture;
using vl::test::test_window;
using vl::test::TestPages;

// Passed to posix_spawn so the probe process inherits this process's environment, including the
// variables set in the storage test.
extern char** environ;

namespace {

// Takes head and body separately because the policy tests place scripts and styles in the head.
std::string html(const std::string& head, const std::string& body = "") {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>t</title>" +
           head + "</head><body>" + body + "</body></html>";
}

// Reports every CSP violation the page sees.
constexpr const char* kViolations =
    "document.addEventListener('securitypolicyviolation', (e) => "
    "velmorandi.invoke('report', {violation: e.violatedDirective}));";

}  // namespace

TEST(ShellBridge, AnswersValuesErrorsUnknownAndDroppedCalls) {
    TestPages pages;
    pages.add("/bridge.html", html("<script src=\"bridge.js\"></script>"));
    // The page makes five calls in order: one answered later, one answered with an error, a name
    // differing only in case, a name with a trailing space, and one handled but never answered.
    // Each is awaited, so a call that never settled would hold back the final report.
    pages.add("/bridge.js", R"JS((async () => {
      const out = {};
      const tryCall = async (key, name, args) => {
        try { out[key] = { value: await velmorandi.invoke(name, args) }; }
        catch (e) { out[key] = { error: e.message }; }
      };
      await tryCall('echo', 'echo', { busid: '1-1', n: 3 });
      await tryCall('fail', 'fail', {});
      await tryCall('case', 'Echo', {});
      await tryCall('blank', 'echo ', {});
      await tryCall('dropped', 'drop', {});
      velmorandi.invoke('report', { bridge: out });
    })();)JS");
    ShellFixture f;
    // The handler returns true for calls it takes. A false return makes the shell answer "command
    // <name> not found", and names are matched exactly, so 'Echo' and 'echo ' fall through to that
    // answer.
    f.start(pages, [](vl::shell::CommandCall& call) {
        if (call.name == "echo") {
            // Answered later, from another thread, as task commands do.
            std::thread([respond = std::move(call.respond), args = call.args_json]() mutable {
                respond(args);
            }).detach();
            // Returns true although nothing has been answered yet; the reply arrives from the
            // thread.
            return true;
        }
        if (call.name == "fail") {
            // The error text reaches the page unchanged as the rejection's message.
            call.respond(std::unexpected(std::string("Device not found: 1-1")));
            return true;
        }
        // 'drop' is claimed but its responder is never called. The page still expects a rejection,
        // "command dropped unanswered", once the responder goes away unused.
        return call.name == "drop";  // handled, but never answered
    });
    ASSERT_TRUE(f.shell->create_window(test_window("main", "bridge.html")));
    auto report = f.wait_report("bridge");
    ASSERT_TRUE(report);
    const Json& out = (*report)["bridge"];
    // The echoed arguments come back as the same JSON the page sent.
    EXPECT_EQ(out["echo"]["value"], Json::parse(R"({"busid":"1-1","n":3})"));
    EXPECT_EQ(out["fail"]["error"], "Device not found: 1-1");
    EXPECT_EQ(out["case"]["error"], "command Echo not found");
    // The trailing space is kept in the name, which gives two spaces in the message.
    EXPECT_EQ(out["blank"]["error"], "command echo  not found");
    EXPECT_EQ(out["dropped"]["error"], "command dropped unanswered");
}

TEST(ShellBridge, EventFromAWorkerThreadReachesThePermittedPagesOnly) {
    TestPages pages;
    pages.add("/events.html", html("<script src=\"events.js\"></script>"));
    // Each page reports its label along with either the app version and notification permission,
    // or the message that refused getVersion.
    pages.add("/events.js", R"JS(
      velmorandi.listen('connection-status', (payload) =>
        velmorandi.invoke('report', { label: velmorandi.window.label, payload }));
      (async () => {
        const label = velmorandi.window.label;
        const notifications = Notification.permission;
        try {
          velmorandi.invoke('report', { ready: label, version: await velmorandi.app.getVersion(), notifications });
        } catch (e) {
          velmorandi.invoke('report', { ready: label, refused: e.message });
        }
      })();
    )JS");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "events.html")));
    // A second window, with a label the test expects to have no permissions, loads the same page.
    ASSERT_TRUE(f.shell->create_window(test_window("stranger", "events.html")));
    ASSERT_TRUE(f.wait_reports(2)) << Json(f.reports->all()).dump();
    for (const auto& r : f.reports->all()) {
        // Only main is expected to get version 1.0.0 and granted notifications; any other window
        // must report a refusal.
        if (r["ready"] == "main") {
            EXPECT_EQ(r["version"], "1.0.0");
            EXPECT_EQ(r["notifications"], "granted");
        } else {
            EXPECT_TRUE(r.contains("refused")) << r.dump();
        }
    }

    const std::string payload = R"({"state":"connected","host":"192.168.8.1","devices":[]})";
    // Emits from a new thread and joins it before waiting, so delivery to the pages must cross
    // from that thread to the loop running them.
    std::thread([&] { ASSERT_TRUE(f.shell->emit("connection-status", payload)); }).join();
    // Three reports: the two ready reports plus one event delivery.
    ASSERT_TRUE(f.wait_reports(3));
    f.shell->pump_until([] { return false; }, 300);  // a stray delivery would land by now
    const auto all = f.reports->all();
    // Exactly three, so the 'stranger' listener received nothing, and the one delivery went to
    // main with the payload intact.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["label"], "main");
    EXPECT_EQ(all[2]["payload"], Json::parse(payload));
}

TEST(ShellPages, ScriptHashesDecideWhichInlineScriptsRunAndQueriesAreIgnored) {
    const std::string good = "velmorandi.invoke('report', {inline_ok: true});";
    const std::string edited = "velmorandi.invoke('report', {inline_edited: true});";
    TestPages pages;
    // The listed hash is that of the good script only: the edited one must be refused.
    pages.add("/csp.html",
              html("<script src=\"violations.js\"></script><script>" + good + "</script><script>" +
                   edited + "</script><script src=\"file.js?v=4\"></script>"),
              vl::shell::sha256_hash_source(good));
    pages.add("/violations.js", kViolations);
    // file.js reports the page's query string. Its arrival shows that 'file.js?v=4' was served as
    // file.js, and its value shows the page kept its own query.
    pages.add("/file.js", "velmorandi.invoke('report', {file_ok: location.search});");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "csp.html?x=1")));
    EXPECT_TRUE(f.wait_report("inline_ok"));
    auto file = f.wait_report("file_ok");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["file_ok"], "?x=1");
    auto violation = f.wait_report("violation");
    ASSERT_TRUE(violation);
    // The edited inline script is refused under script-src-elem.
    EXPECT_EQ((*violation)["violation"], "script-src-elem");
    EXPECT_FALSE(f.reports->find("inline_edited"));
}

TEST(ShellPages, StyleAttributesApplyOnlyWherePoliciesHaveNoNonce) {
    const std::string body =
        "<div id=\"attr\" style=\"color: rgb(9, 9, 9)\">a</div><div id=\"styled\">b</div>";
    // The probe reads the computed colour of a div with a style attribute and of one styled by the
    // style element. It also reads the nonce the style element ends up carrying.
    const std::string probe = R"JS(
      const color = (id) => getComputedStyle(document.getElementById(id)).color;
      const style = document.querySelector('style');
      velmorandi.invoke('report', { page: location.pathname, attr: color('attr'),
                                    styled: color('styled'), nonce: style ? style.nonce : null });
    )JS";
    TestPages pages;
    // The placeholder is expected to be replaced with a fresh nonce each time the page is served.
    pages.add("/nonce.html",
              html("<style nonce=\"" + std::string(vl::shell::kStyleNoncePlaceholder) +
                       "\">#styled { color: rgb(1, 2, 3); }</style>",
                   body + "<script src=\"probe.js\"></script>"));
    pages.add("/plain.html", html("<style>#styled { color: rgb(1, 2, 3); }</style>",
                                  body + "<script src=\"probe.js\"></script>"));
    pages.add("/probe.js", probe);
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "plain.html")));
    ASSERT_TRUE(f.shell->create_window(test_window("options", "nonce.html")));
    // Two windows load the same nonce page, so the two serves can be compared.
    ASSERT_TRUE(f.shell->create_window(test_window("can-monitor-8080", "nonce.html")));
    ASSERT_TRUE(f.wait_reports(3));

    std::vector<std::string> nonces;
    for (const auto& r : f.reports->all()) {
        SCOPED_TRACE(r.dump());
        // The style element applies on every page; on the nonce pages it applies through its
        // nonce.
        EXPECT_EQ(r["styled"], "rgb(1, 2, 3)");
        if (r["page"] == "/plain.html") {
            EXPECT_EQ(r["attr"], "rgb(9, 9, 9)");
        } else {
            // On a nonce page the style attribute is expected to be ignored, while the plain page
            // keeps it.
            EXPECT_NE(r["attr"], "rgb(9, 9, 9)");
            ASSERT_TRUE(r["nonce"].is_string());
            // A served nonce has at least 16 characters.
            EXPECT_GE(r["nonce"].get<std::string>().size(), 16u);
            nonces.push_back(r["nonce"]);
        }
    }
    ASSERT_EQ(nonces.size(), 2u);
    // Two serves of the same page must get different nonces.
    EXPECT_NE(nonces[0], nonces[1]) << "each serve takes a fresh nonce";
}

TEST(ShellPages, UnknownPathsAndOtherOriginsServeNothing) {
    TestPages pages;
    pages.add("/index.html", html("<script src=\"check.js\"></script>"));
    // Loads a path that was never added and the same file under another host of the app scheme.
    // Both are expected to fail.
    pages.add("/check.js", R"JS(
      const load = (src) => new Promise((done) => {
        const s = document.createElement('script');
        s.src = src; s.onload = () => done('loaded'); s.onerror = () => done('failed');
        document.head.appendChild(s);
      });
      Promise.all([load('missing.js'), load('app://elsewhere/check.js')]).then(([missing, other]) =>
        velmorandi.invoke('report', { missing, other }));
    )JS");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "index.html")));
    auto report = f.wait_report("missing");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["missing"], "failed");
    EXPECT_EQ((*report)["other"], "failed");
}

TEST(ShellWindows, HiddenPageTimersKeepTime) {
    TestPages pages;
    pages.add("/index.html", html("<script src=\"timer.js\"></script>"));
    // On 'start' the page runs a 1000 ms interval for 13 ticks. It reports the 12 gaps between
    // ticks and its visibility state.
    pages.add("/timer.js", R"JS(
      velmorandi.listen('start', () => {
        const ticks = [];
        const id = setInterval(() => {
          ticks.push(performance.now());
          if (ticks.length === 13) {
            clearInterval(id);
            velmorandi.invoke('report', { gaps: ticks.slice(1).map((t, i) => t - ticks[i]),
                                          hidden: document.visibilityState });
          }
        }, 1000);
      });
      velmorandi.invoke('report', { ready: true });
    )JS");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "index.html", true)));
    ASSERT_TRUE(f.wait_report("ready"));
    // The always-false predicate only waits: once before hiding the shown window, and again before
    // its timers start.
    f.shell->pump_until([] { return false; }, 300);
    ASSERT_TRUE(f.shell->hide_window("main"));
    f.shell->pump_until([] { return false; }, 300);
    ASSERT_TRUE(f.shell->emit("start", "null"));
    // WebKit starts stretching a hidden page's timers to 2 s after about 5 s.
    auto report = f.wait_report("gaps", 30000);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["hidden"], "hidden");
    // Stretched, the last six ticks would be 2 s apart. A busy machine may fire any one tick
    // late, which lengthens one gap and not the pace; their mean stays near 1 s.
    const auto& gaps = (*report)["gaps"];
    ASSERT_EQ(gaps.size(), 12u);
    double last_six = 0;
    // Sums gaps 6 through 11, the last six. The limit of 1500 ms lies halfway between the normal 1
    // s and the stretched 2 s. Example: five 1000 ms gaps and one late 3000 ms gap average about
    // 1333 and pass; six 2000 ms gaps average 2000 and fail.
    for (std::size_t i = 6; i < 12; ++i)
        last_six += gaps[i].get<double>();
    EXPECT_LT(last_six / 6, 1500.0) << report->dump();
}

TEST(ShellWindows, MainWindowClosesToHiddenAndOthersCloseForGood) {
    TestPages pages;
    pages.add("/index.html", html("<script src=\"close.js\"></script>"));
    pages.add("/close.js", R"JS(
      velmorandi.listen('close-yourself', () => velmorandi.window.close());
      velmorandi.invoke('report', { ready: velmorandi.window.label });
    )JS");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "index.html", true)));
    ASSERT_TRUE(f.shell->create_window(test_window("options", "index.html", true)));
    // Only main gets a close-request handler, and it hides the window. The 'options' window, with
    // no handler, is expected to be destroyed when its page closes it.
    f.shell->on_close_requested("main", [&] { return f.shell->hide_window("main"); });
    ASSERT_TRUE(f.wait_reports(2));
    EXPECT_EQ(f.shell->is_visible("main"), true);

    // Both pages receive the event and call close on their own window.
    ASSERT_TRUE(f.shell->emit("close-yourself", "null"));
    EXPECT_TRUE(f.shell->pump_until(
        [&] { return !f.shell->has_window("options") && f.shell->is_visible("main") == false; },
        10000));
    // Main still exists after its close request, and showing it again makes it visible.
    EXPECT_TRUE(f.shell->has_window("main"));
    EXPECT_TRUE(f.shell->show_window("main"));
    EXPECT_EQ(f.shell->is_visible("main"), true);
}

TEST(ShellLinks, ClicksOnBlankTargetLinksOpenOnlyAllowedAddresses) {
    TestPages pages;
    pages.add("/links.html",
              html("",
                   "<a id=\"web\" href=\"https://example.invalid/a\" target=\"_blank\">"
                   "<span id=\"inner\">w</span></a>"
                   "<a id=\"self\" href=\"https://example.invalid/b\">s</a>"
                   "<a id=\"ftp\" href=\"ftp://example.invalid/c\" target=\"_blank\">f</a>"
                   "<a id=\"mail\" href=\"mailto:help@example.invalid\" target=\"_blank\">m</a>"
                   "<script src=\"links.js\"></script>"));
    // Before each click, a once-only document listener records whether the event was already
    // cancelled, then cancels it so the page never navigates. The 'inner' click starts on a span
    // and bubbles up to its blank-target link.
    pages.add("/links.js", R"JS(
      const stayed = [];
      document.addEventListener('DOMContentLoaded', () => {
      for (const id of ['inner', 'self', 'ftp', 'mail']) {
        const el = document.getElementById(id);
        const event = new MouseEvent('click', { bubbles: true, cancelable: true });
        // The page keeps itself on the page; what matters is whether the shell took the link.
        document.addEventListener('click', (e) => { stayed.push(e.defaultPrevented); e.preventDefault(); }, { once: true });
        el.dispatchEvent(event);
      }
      setTimeout(() => velmorandi.invoke('report', { clicked: stayed }), 200);
      });
    )JS");
    // Guards the list of opened addresses; the opener appends under the lock and the final check
    // reads under it.
    std::mutex mutex;
    std::vector<std::string> opened;
    ShellFixture f;
    // The fourth argument is the outside-link opener, which here records each address and
    // succeeds.
    f.start(pages, nullptr, nullptr, [&](std::string_view url) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        opened.emplace_back(url);
        return {};
    });
    ASSERT_TRUE(f.shell->create_window(test_window("main", "links.html")));
    auto report = f.wait_report("clicked");
    ASSERT_TRUE(report);
    // The shell's handler on the body runs before the document's: it cancels taken links only.
    EXPECT_EQ((*report)["clicked"], Json::parse("[true,false,false,true]"));
    f.shell->pump_until([] { return false; }, 200);
    std::lock_guard lock(mutex);
    // Only the https and mailto links reached the opener, in click order.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/a",
                                                "mailto:help@example.invalid"}));
}

TEST(ShellLinks, PageCancelledClicksStayThePagesAndNewBrowsingContextsOpenOnceOutside) {
    TestPages pages;
    pages.add("/links.html", html("",
                                  "<a id=\"web\" href=\"https://example.invalid/a\" "
                                  "target=\"_blank\">w</a><script src=\"links.js\"></script>"));
    // The page cancels the click itself, so the shell must leave it alone. It then opens four new
    // browsing contexts without a user gesture: https with noopener, https to a named target, ftp,
    // and the app's own page.
    pages.add("/links.js", R"JS(
      document.addEventListener('DOMContentLoaded', () => {
        const web = document.getElementById('web');
        // The page opens the link its own way and cancels the click: the shell leaves it.
        web.addEventListener('click', (e) => e.preventDefault());
        web.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
        // New browsing contexts, without a user gesture: none becomes a window, an outside
        // address the service allows is opened once.
        const got = [
          window.open('https://example.invalid/new', '_blank', 'noopener'),
          window.open('https://example.invalid/named', 'elsewhere'),
          window.open('ftp://example.invalid/f', '_blank'),
          window.open('links.html', '_blank'),
        ].map((w) => w === null);
        velmorandi.invoke('report', { windows: got });
      });
    )JS");
    std::vector<std::string> opened;
    ShellFixture f;
    f.start(pages, nullptr, nullptr, [&](std::string_view url) -> std::expected<void, std::string> {
        opened.emplace_back(url);
        return {};
    });
    ASSERT_TRUE(f.shell->create_window(test_window("main", "links.html")));
    // Reported after the click and the window.open calls, each of which asks the shell at once.
    auto report = f.wait_report("windows");
    ASSERT_TRUE(report);
    // Every window.open returned null, so no call handed the page a window.
    EXPECT_EQ((*report)["windows"], Json::parse("[true,true,true,true]"));
    // Only the two https addresses went out. The click the page cancelled, the ftp address and the
    // app's own page did not.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/new",
                                                "https://example.invalid/named"}));
    // The named target did not become a shell window either.
    EXPECT_FALSE(f.shell->has_window("elsewhere"));
}

TEST(ShellStorage, LocalStorageSurvivesAKilledProcess) {
    vl::test::use_private_display();
    // A fresh temporary directory becomes XDG_DATA_HOME, so both probe runs share one empty data
    // directory.
    vl::test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // The probe binary lives in the build directory and writes one JSON report per line to its
    // standard output.
    const std::string probe = std::string(VL_BINARY_DIR) + "/shell-probe";

    // Runs the probe until its page reports the write, then kills it at once.
    auto run_and_kill = [&]() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // The pipe's write end becomes the child's standard output, and the child closes the read
        // end. The parent closes its own copy of the write end, so reading ends once the child is
        // gone.
        posix_spawn_file_actions_adddup2(&files, fds[1], 1);
        posix_spawn_file_actions_addclose(&files, fds[0]);
        char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, probe.c_str(), &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
        ::close(fds[1]);
        std::vector<Json> reports;
        std::string line;
        char c;
        // Reads one byte at a time and stops at the report containing "written", then kills the
        // probe at once. The page has reported its write, but the process gets no chance to shut
        // down normally. End of file also ends the loop, leaving fewer reports.
        while (::read(fds[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            reports.push_back(Json::parse(line));
            line.clear();
            if (reports.back().contains("written")) break;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        return reports;
    };

    auto first = run_and_kill();
    // Two reports per run: the value found before writing, then the write.
    ASSERT_EQ(first.size(), 2u);
    // The first run starts with empty storage, so 'before' is null.
    EXPECT_TRUE(first[0]["before"].is_null());
    auto second = run_and_kill();
    ASSERT_EQ(second.size(), 2u);
    // The second run finds what the first run wrote, as JSON text.
    EXPECT_EQ(second[0]["before"], R"([{"busid":"1-1","vid":4660}])");
}

namespace {

// check always offers version 1.2.0 over 1.0.0 with notes "Fixes", and installing always fails
// with a fixed message.
class FakeUpdater : public vl::shell::Updater {
  public:
    std::expected<std::optional<vl::shell::AvailableUpdate>, std::string> check() override {
        return vl::shell::AvailableUpdate{"1.2.0", "1.0.0", "Fixes", std::nullopt};
    }
    std::expected<void, std::string> download_and_install() override {
        return std::unexpected(std::string("signature check failed"));
    }
};

}  // namespace

TEST(ShellUpdater, PagesReachTheUpdaterAndANullUpdaterMeansNoUpdate) {
    TestPages pages;
    pages.add("/index.html", html("<script src=\"update.js\"></script>"));
    // With an update, the page installs through the update object; without one, it calls the
    // top-level install, which must reject.
    pages.add("/update.js", R"JS((async () => {
      const update = await velmorandi.updater.check();
      let install;
      try { install = { value: await (update ? update.downloadAndInstall() : velmorandi.updater.downloadAndInstall()) }; }
      catch (e) { install = { error: e.message }; }
      velmorandi.invoke('report', { update: update && { version: update.version, body: update.body }, install });
    })();)JS");
    // Runs once with the fake updater and once with none, each with its own fixture.
    for (bool with_updater : {true, false}) {
        SCOPED_TRACE(with_updater);
        ShellFixture f;
        f.start(pages, nullptr, with_updater ? std::make_shared<FakeUpdater>() : nullptr);
        ASSERT_TRUE(f.shell->create_window(test_window("main", "index.html")));
        auto report = f.wait_report("update");
        ASSERT_TRUE(report);
        if (with_updater) {
            EXPECT_EQ((*report)["update"], Json::parse(R"({"version":"1.2.0","body":"Fixes"})"));
            EXPECT_EQ((*report)["install"]["error"], "signature check failed");
        } else {
            // With no updater, check resolves to null and install rejects with "no update
            // available".
            EXPECT_TRUE((*report)["update"].is_null());
            EXPECT_EQ((*report)["install"]["error"], "no update available");
        }
    }
}
