// resources/usbip, the program's tool on Linux: a copy of it in a program folder, with sysfs and
// the system's tool moved into the test's folder, a recording fake system tool and, for the
// desktop user's path, a recording fake pkexec in place of /usr/bin/pkexec. Runs as another user
// go through setpriv and need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The adapter writes this sentence first when the driver's sysfs folder is absent; the tests
// compare stderr with it exactly, newline included.
constexpr std::string_view kNotLoaded =
    "the USB/IP client driver is not loaded (modprobe vhci-hcd)\n";
// This is the id that run() passes to setpriv for As::Nobody, so changing the helper's owner to it
// makes the helper belong to that caller.
constexpr uid_t kNobody = 65534;

// What one adapter run left behind: its exit status and both output streams, each captured whole.
struct Outcome {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
};

// The account the adapter runs under: the test's own, or the other id through setpriv.
enum class As { Caller, Nobody };

class UsbipAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Opened so that a run under setpriv as another user can reach the copied adapter and the
        // fake scripts inside the folder.
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directories(adapter().parent_path());
        // The adapter is a copy of the shipped resource, and helper() sits next to its folder;
        // installing a helper there changes how attach and detach run.
        fs::copy_file(fs::path(VL_SOURCE_DIR) / "resources" / "usbip", adapter());
        fs::create_directories(records());
        // The folder is world-writable and each fake script sets umask 0, so a record file made by
        // a root run can still be appended to by a later run as the other user, and the other way
        // round.
        fs::permissions(records(), fs::perms(0777));
        // Stays empty: the last pkexec test points VL_USBIP_PKEXEC into it to name a pkexec that
        // does not exist.
        fs::create_directories(dir_ / "empty-bin");
        // Defaults that succeed silently; tests replace them before any run whose output they
        // check.
        tool("exit 0\n");
        pkexec("exit 0\n");
    }

    fs::path adapter() const { return dir_ / "app" / "resources" / "usbip"; }
    fs::path helper() const { return dir_ / "app" / "usbip-privileged"; }
    fs::path records() const { return dir_ / "records"; }
    fs::path sysfs() const { return dir_ / "sys"; }

    static void skip_unless_root() {
        if (geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
    }

    // The driver's sysfs folder, and the vhci files as the kernel makes them (root, write only).
    void load_driver() {
        // The presence of module/vhci_hcd is what the not-loaded checks turn on; without this call
        // every test sees an unloaded driver.
        fs::create_directories(sysfs() / "module" / "vhci_hcd");
        for (const char* name : {"attach", "detach"}) {
            auto file = sysfs() / "devices" / "platform" / "vhci_hcd.0" / name;
            vl::test::write_file(file, "");
            // Mode 0200 leaves writing to root alone, so an unprivileged run counts as lacking the
            // rights to attach or detach.
            fs::permissions(file, fs::perms(0200));
        }
    }
    // The system's tool: records each call as one line, then runs `body`.
    void tool(std::string_view body) {
        vl::test::write_script(dir_ / "bin" / "usbip", "umask 0; echo \"$*\" >> '" +
                                                           (records() / "tool").string() + "'\n" +
                                                           std::string(body));
    }
    // pkexec: records each argument on a line of its own, then runs `body`.
    void pkexec(std::string_view body) {
        // One line per argument keeps the arguments apart, so the check can separate
        // --disable-internal-agent and the helper path from the adapter's own arguments.
        vl::test::write_script(dir_ / "fake-bin" / "pkexec", "umask 0; printf '%s\\n' \"$@\" >> '" +
                                                                 (records() / "pkexec").string() +
                                                                 "'\n" + std::string(body));
    }
    void install_helper(uid_t owner = 0) {
        // The helper only has to exist with a given owner; the fake pkexec never runs it, and if
        // anything did, the message and exit 99 would show in the outcome.
        vl::test::write_script(helper(), "echo 'the helper itself must not run' >&2\nexit 99\n");
        ASSERT_EQ(::chown(helper().c_str(), owner, owner), 0);
    }
    // Returns "(not run)" when a script never wrote its record; no real record can equal that
    // text, because each recorded call ends in a newline.
    std::string recorded(const char* name) const {
        auto path = records() / name;
        return fs::exists(path) ? vl::test::read_file(path) : std::string("(not run)");
    }

    // `env` holds further NAME=VALUE settings of the caller, which win over the test's own.
    Outcome run(std::vector<std::string> args, As as = As::Caller,
                std::vector<std::string> env = {}) {
        // env -i starts from an empty environment, so the adapter sees only these settings and the
        // extras, never the test process's own; the VL_USBIP_ variables point it at the test's
        // sysfs, system tool and pkexec.
        std::vector<std::string> argv = {
            "-i", "PATH=/usr/bin:/bin", "VL_USBIP_SYSFS=" + sysfs().string(),
            "VL_USBIP_SYSTEM_TOOL=" + (dir_ / "bin" / "usbip").string(),
            "VL_USBIP_PKEXEC=" + (dir_ / "fake-bin" / "pkexec").string()};
        argv.insert(argv.end(), env.begin(), env.end());
        // setpriv comes after the settings, so env applies them first and setpriv then switches to
        // the other id before it starts the adapter.
        if (as == As::Nobody)
            argv.insert(argv.end(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        argv.push_back(adapter().string());
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = vl::runtime::run_process_blocking({"/usr/bin/env", argv});
        // If env cannot be started, the zeroed Outcome is returned, so the later checks run
        // against exit code 0 and empty streams.
        if (!result) {
            ADD_FAILURE() << "env did not run: " << result.error().message;
            return {};
        }
        return {result->exit_code, result->stdout_bytes, result->stderr_bytes};
    }

    vl::test::TempDir dir_;
};

TEST_F(UsbipAdapter, VersionAnswersOnlyWhileTheDriverIsLoaded) {
    tool("echo 'usbip (usbip-utils 2.0)'\n");
    auto unloaded = run({"version"});
    // Without the driver, the adapter fails before it calls the tool at all, as the untouched tool
    // record shows.
    EXPECT_NE(unloaded.exit_code, 0u);
    EXPECT_EQ(unloaded.err, kNotLoaded);
    EXPECT_EQ(unloaded.out, "");
    EXPECT_EQ(recorded("tool"), "(not run)");

    load_driver();
    auto loaded = run({"version"});
    EXPECT_EQ(loaded.exit_code, 0u);
    EXPECT_EQ(loaded.out, "usbip (usbip-utils 2.0)\n");
    EXPECT_EQ(recorded("tool"), "version\n");
}

TEST_F(UsbipAdapter, PortListingDropsTheLocalBusIdBeforeTheAddress) {
    // Lines shaped like usbip port output, plus two made-up ones that test what counts as a local
    // bus ID; the exit status 3 must come through unchanged.
    tool(R"(printf 'Imported USB devices\n====================\n'
printf 'Port 00: <Port in Use> at High Speed(480Mbps)\n'
printf '       SanDisk Corp. : Cruzer Blade (0781:5567)\n'
printf '       3-1 -> usbip://192.168.8.1:3240/1-1.2\n'
printf '           -> remote bus/dev 001/002\n'
printf 'Port 01: <Port in Use> at Full Speed(12Mbps)\n'
printf '\t10-1.2\t  -> usbip://kelvo:3240/2-1\n'
printf '%s\n' '-> usbip://h/1-1'
printf '  a b -> usbip://h/1-1\n'
exit 3
)");
    auto listing = run({"port"});
    EXPECT_EQ(listing.exit_code, 3u);
    // Only the single token right before the arrow is cut, together with the whitespace after it:
    // the 3-1 line keeps its indent, the tab-framed 10-1.2 line becomes a tab and the arrow, and a
    // bare arrow or two words before one stay as they are.
    EXPECT_EQ(listing.out,
              "Imported USB devices\n====================\n"
              "Port 00: <Port in Use> at High Speed(480Mbps)\n"
              "       SanDisk Corp. : Cruzer Blade (0781:5567)\n"
              "       -> usbip://192.168.8.1:3240/1-1.2\n"
              "           -> remote bus/dev 001/002\n"
              "Port 01: <Port in Use> at Full Speed(12Mbps)\n"
              "\t-> usbip://kelvo:3240/2-1\n"
              "-> usbip://h/1-1\n"
              "  a b -> usbip://h/1-1\n");
    EXPECT_EQ(recorded("tool"), "port\n");

    tool("echo 'usbip: error: open vhci_driver' >&2\nexit 1\n");
    auto empty = run({"port"});
    EXPECT_EQ(empty.exit_code, 1u);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "usbip: error: open vhci_driver\n");
}

TEST_F(UsbipAdapter, FailuresOfTheCallersOwnRunTellTheCauseFirst) {
    // Unlike version, attach and detach still run the tool without the driver; the cause goes
    // first on stderr, and the tool's own streams follow untouched.
    tool("printf 'a line\\n'\necho 'usbip: error: open vhci_driver' >&2\nexit 1\n");
    for (const char* command : {"attach", "detach"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args =
            command == std::string("attach")
                ? std::vector<std::string>{"attach", "-r", "192.168.8.1", "-b", "1-1"}
                : std::vector<std::string>{"detach", "-p", "0"};
        auto unloaded = run(args);
        EXPECT_EQ(unloaded.exit_code, 1u);
        EXPECT_EQ(unloaded.out, "a line\n");
        EXPECT_EQ(unloaded.err, std::string(kNotLoaded) + "usbip: error: open vhci_driver\n");
    }

    // With the driver there, a run with the right to write the vhci files adds no sentence.
    load_driver();
    // Only root can write the 0200 vhci files, so a test run by any other user skips this part.
    if (geteuid() == 0) {
        auto root = run({"attach", "-r", "192.168.8.1", "-b", "1-1"});
        EXPECT_EQ(root.exit_code, 1u);
        EXPECT_EQ(root.err, "usbip: error: open vhci_driver\n");
    }
    tool("echo 'succesfully attached to port 0'\necho 'a warning' >&2\n");
    auto ok = run({"attach", "-r", "192.168.8.1", "-b", "1-1"});
    EXPECT_EQ(ok.exit_code, 0u);
    EXPECT_EQ(ok.out, "succesfully attached to port 0\n");
    EXPECT_EQ(ok.err, "a warning\n");
    EXPECT_EQ(recorded("pkexec"), "(not run)");
}

TEST_F(UsbipAdapter, AUserWithoutTheHelperIsToldAttachingNeedsAdministratorRights) {
    skip_unless_root();
    load_driver();
    tool("echo 'usbip: error: import device' >&2\nexit 1\n");
    auto attach = run({"attach", "-r", "192.168.8.1", "-b", "1-1"}, As::Nobody);
    EXPECT_EQ(attach.exit_code, 1u);
    // The verb follows the command; the tool still runs, and its stderr comes after the sentence.
    EXPECT_EQ(attach.err, "attaching needs administrator rights\nusbip: error: import device\n");
    auto detach = run({"detach", "-p", "2"}, As::Nobody);
    EXPECT_EQ(detach.exit_code, 1u);
    EXPECT_EQ(detach.err, "detaching needs administrator rights\nusbip: error: import device\n");
    EXPECT_EQ(recorded("tool"), "attach -r 192.168.8.1 -b 1-1\ndetach -p 2\n");
    EXPECT_EQ(recorded("pkexec"), "(not run)");
}

TEST_F(UsbipAdapter, TheDesktopUserAttachesAndDetachesThroughPkexecAndTheHelper) {
    skip_unless_root();
    load_driver();
    install_helper();
    tool("echo 'usbip (usbip-utils 2.0)'\n");
    pkexec("echo 'succesfully attached to port 0'\n");

    auto attach = run({"attach", "-r", "192.168.8.1", "-b", "1-1.2"}, As::Nobody);
    EXPECT_EQ(attach.exit_code, 0u) << attach.err;
    EXPECT_EQ(attach.out, "succesfully attached to port 0\n");
    auto detach = run({"detach", "-p", "3"}, As::Nobody);
    EXPECT_EQ(detach.exit_code, 0u) << detach.err;
    // Never pkexec's terminal prompt: the program's tool runs have no one at the terminal.
    const std::string pkexec = "--disable-internal-agent\n" + helper().string();
    EXPECT_EQ(recorded("pkexec"),
              pkexec + "\nattach\n-r\n192.168.8.1\n-b\n1-1.2\n" + pkexec + "\ndetach\n-p\n3\n");
    EXPECT_EQ(recorded("tool"), "(not run)");

    // Listing and the version probe stay the user's own runs.
    EXPECT_EQ(run({"port"}, As::Nobody).exit_code, 0u);
    EXPECT_EQ(run({"version"}, As::Nobody).exit_code, 0u);
    EXPECT_EQ(recorded("tool"), "port\nversion\n");
    EXPECT_EQ(recorded("pkexec").find("port"), std::string::npos);
}

TEST_F(UsbipAdapter, APkexecThatCannotGrantTheRightsGivesAPlainSentence) {
    skip_unless_root();
    load_driver();
    install_helper();
    const std::string reported = "\nThis incident has been reported.\n";
    const std::string not_obtained =
        "attaching needs administrator rights, and they could not be obtained\n";
    // pkexec's exit status picks the sentence: 126 means the request was dismissed, 127 means the
    // rights could not be obtained, and the incident-reported line is dropped from the text that
    // follows; any other status passes stderr on alone.
    struct Case {
        std::string pkexec_err;
        std::uint32_t exit_code;
        std::string err;
    } cases[] = {
        {"Error executing command as another user: Request dismissed\n", 126,
         "attaching needs administrator rights, and the request for them was dismissed\n"
         "Error executing command as another user: Request dismissed\n"},
        // Every way pkexec ends with 127 says only that the rights could not be had, then why.
        {"Error executing command as another user: Not authorized\n" + reported, 127,
         not_obtained + "Error executing command as another user: Not authorized\n"},
        {"Error executing command as another user: No authentication agent found.\n", 127,
         not_obtained +
             "Error executing command as another user: No authentication agent found.\n"},
        {"Error getting authority: Error initializing authority: Could not connect: No such file "
         "or directory\n",
         127,
         not_obtained + "Error getting authority: Error initializing authority: Could not connect: "
                        "No such file or directory\n"},
        {"The value for the SHELL variable was not found in the /etc/shells file\n" + reported, 127,
         not_obtained + "The value for the SHELL variable was not found in the /etc/shells file\n"},
        // The helper's own failure, passed on by pkexec, is the tool's text alone.
        {"usbip: error: tcp connect\nusbip: error: second line\n", 1,
         "usbip: error: tcp connect\nusbip: error: second line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        vl::test::write_file(dir_ / "pkexec-err", c.pkexec_err);
        pkexec("cat '" + (dir_ / "pkexec-err").string() + "' >&2\nexit " +
               std::to_string(c.exit_code) + "\n");
        auto attach = run({"attach", "-r", "192.168.8.1", "-b", "1-1"}, As::Nobody);
        EXPECT_EQ(attach.exit_code, c.exit_code);
        EXPECT_EQ(attach.err, c.err);
    }

    // pkexec is the system's own, wherever the caller's PATH points.
    pkexec("exit 0\n");
    // The pkexec named by VL_USBIP_PKEXEC is missing while a working one comes first on PATH; exit
    // 127 with the missing sentence shows that the adapter did not search PATH.
    auto missing = run({"detach", "-p", "1"}, As::Nobody,
                       {"VL_USBIP_PKEXEC=" + (dir_ / "empty-bin" / "pkexec").string(),
                        "PATH=" + (dir_ / "fake-bin").string() + ":/usr/bin:/bin"});
    EXPECT_EQ(missing.exit_code, 127u);
    EXPECT_EQ(missing.err,
              "detaching needs administrator rights, and pkexec, which asks for them, is missing "
              "(apt-get install pkexec)\n");
    EXPECT_EQ(recorded("tool"), "(not run)");
}

// pkexec refuses a caller whose SHELL is not in /etc/shells, and the helper needs nothing of the
// caller's environment: pkexec gets PATH alone.
TEST_F(UsbipAdapter, PkexecRunsWithoutTheCallersEnvironment) {
    skip_unless_root();
    load_driver();
    install_helper();
    pkexec("env | grep -v '^PWD=' | sort > '" + (records() / "pkexec-env").string() + "'\n");
    auto attach = run({"attach", "-r", "192.168.8.1", "-b", "1-1"}, As::Nobody,
                      {"SHELL=/usr/local/bin/fish", "HOME=/nonexistent", "LD_PRELOAD=libx.so"});
    EXPECT_EQ(attach.exit_code, 0u) << attach.err;
    // The PATH that arrives is a fixed list, not the caller's /usr/bin:/bin from run(), and SHELL,
    // HOME and LD_PRELOAD are gone.
    EXPECT_EQ(recorded("pkexec-env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST_F(UsbipAdapter, RunsTheToolItselfWhenElevatingCannotOrNeedNotHelp) {
    skip_unless_root();
    install_helper();
    tool("echo 'usbip: error: open vhci_driver' >&2\nexit 1\n");
    // No driver: no request for rights, only the cause.
    auto unloaded = run({"attach", "-r", "192.168.8.1", "-b", "1-1"}, As::Nobody);
    // The helper is installed and owned by root, yet nothing asks pkexec for rights; the tool
    // runs, and its error follows the cause.
    EXPECT_EQ(unloaded.err, std::string(kNotLoaded) + "usbip: error: open vhci_driver\n");

    load_driver();
    tool("exit 0\n");
    // Root runs the tool; so does a user whose helper is their own (a build folder's).
    EXPECT_EQ(run({"detach", "-p", "1"}).exit_code, 0u);
    ASSERT_EQ(::chown(helper().c_str(), kNobody, kNobody), 0);
    // Once the helper belongs to the caller, the run no longer goes through pkexec, so the tool
    // runs as that user.
    EXPECT_EQ(run({"detach", "-p", "2"}, As::Nobody).exit_code, 0u);
    EXPECT_EQ(recorded("tool"), "attach -r 192.168.8.1 -b 1-1\ndetach -p 1\ndetach -p 2\n");
    EXPECT_EQ(recorded("pkexec"), "(not run)");
}

}  // namespace
