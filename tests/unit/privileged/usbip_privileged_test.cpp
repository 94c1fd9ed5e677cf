// usbip-privileged, a test build whose system tool is the recording fake beside this file: the
// fake writes its arguments, environment, open descriptors, limits and signal state into the
// working folder of the run, and the helper reads connection records from the folder "vhci_hcd"
// there. Records of root's need the tests to run as root.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "test_support.hpp"

namespace {

// A connection record as the system's usbip writes it for an attach from the Kelvo.
constexpr const char* kKelvoRecord = "192.168.8.1 3240 1-1.2\n";

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Record {
    std::string name;  // in the record folder
    std::string content;
    bool is_folder = false;  // a folder in its place, which cannot be read
    std::string link_to{};   // a symbolic link in its place, to this record of the folder
    uid_t owner = 0;
    fs::perms mode = fs::perms(0644);
};

// The record folder, made when there are records; Debian's usbip makes it root's, 0700.
struct Folder {
    uid_t owner = 0;
    fs::perms mode = fs::perms(0700);
    bool is_link = false;  // a symbolic link in its place, to such a folder
};

struct Request {
    std::vector<std::string> args;
    std::vector<Record> records{};
    int tool_status = 0;
    bool leave_descriptor_open = false;  // the caller's descriptor 7, on the file "inherited"
    std::string caller_setup{};          // shell commands of the caller before it runs the helper
    Folder folder{};
};

struct Outcome {
    std::uint32_t exit_code = 0;
    std::string stderr_text;
    bool tool_ran = false;
    std::string tool_calls;  // one argument a line
    std::string tool_env;    // without the PWD, SHLVL and _ the fake's own shell sets
    std::string tool_fds;    // `ls -l` of the fake's /proc/PID/fd
    std::string tool_state;  // the fake's /proc/PID/limits, umask, signal lines and alarm
};

Outcome run_helper(const Request& run) {
    vl::test::TempDir dir;
    if (run.tool_status != 0)
        vl::test::write_file(dir / "usbip-status", std::to_string(run.tool_status));
    auto folder = dir / (run.folder.is_link ? "vhci_hcd-elsewhere" : "vhci_hcd");
    if (!run.records.empty()) {
        fs::create_directories(folder);
        if (::chown(folder.c_str(), run.folder.owner, run.folder.owner) != 0)
            ADD_FAILURE() << "cannot give the record folder its owner";
        fs::permissions(folder, run.folder.mode);
        if (run.folder.is_link) fs::create_directory_symlink(folder.filename(), dir / "vhci_hcd");
    }
    for (const auto& record : run.records) {
        auto path = folder / record.name;
        if (!record.link_to.empty()) {
            fs::create_symlink(record.link_to, path);
            continue;
        }
        if (record.is_folder)
            fs::create_directories(path);
        else
            vl::test::write_file(path, record.content);
        if (::chown(path.c_str(), record.owner, record.owner) != 0)
            ADD_FAILURE() << "cannot give " << record.name << " its owner";
        if (!record.is_folder) fs::permissions(path, record.mode);
    }
    // env -C gives the run its working folder; the marker must not reach the tool.
    std::vector<std::string> argv = {"-C", dir.path().string(), "VL_MARKER=leaked",
                                     VL_RECORDING_HELPER};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::filesystem::path program = "/usr/bin/env";
    std::string setup = run.caller_setup;
    if (run.leave_descriptor_open) {
        vl::test::write_file(dir / "inherited", "");
        setup = "exec 7< \"$0\"\n" + setup;
    }
    if (!setup.empty()) {
        argv.insert(argv.begin(),
                    {"-c", setup + "\nexec /usr/bin/env \"$@\"", (dir / "inherited").string()});
        program = "/bin/sh";
    }
    auto result = vl::runtime::run_process_blocking({program, argv});
    if (!result) ADD_FAILURE() << "the run did not start: " << result.error().message;
    Outcome outcome;
    if (!result) return outcome;
    outcome.exit_code = result->exit_code;
    outcome.stderr_text = result->stderr_bytes;
    outcome.tool_ran = std::filesystem::exists(dir / "usbip-calls");
    if (outcome.tool_ran) {
        outcome.tool_calls = vl::test::read_file(dir / "usbip-calls");
        outcome.tool_fds = vl::test::read_file(dir / "usbip-fds");
        outcome.tool_state = vl::test::read_file(dir / "usbip-state");
        std::string env = vl::test::read_file(dir / "usbip-env");
        for (std::size_t start = 0; start < env.size();) {
            auto end = env.find('\n', start);
            std::string line = env.substr(start, end - start + 1);
            if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_="))
                outcome.tool_env += line;
            start = end == std::string::npos ? env.size() : end + 1;
        }
    }
    return outcome;
}

std::string lines(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args)
        out += a + "\n";
    return out;
}

// The rest of the tool's state line that begins with `key`, its blanks run together: for a
// limit, the soft one, the hard one and the unit.
std::string tool_saw(const std::string& state, const std::string& key) {
    std::istringstream in(state);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string joined;
        for (std::string word; words >> word;)
            joined += (joined.empty() ? "" : " ") + word;
        if (joined.starts_with(key + " ")) return joined.substr(key.size() + 1);
    }
    return "(not reported)";
}

std::string first_word(const std::string& text) {
    return text.substr(0, text.find(' '));
}

// Whether this process, and so the helper it starts as the same root, may raise hard limits.
bool may_raise_hard_limits() {
    std::string status = vl::test::read_file("/proc/self/status");
    auto at = status.find("CapEff:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 7), nullptr, 16) >> CAP_SYS_RESOURCE & 1) != 0;
}

// A signal set as /proc shows it, without the signals between the standard and the real-time
// ones: the C library keeps those for itself, refuses to change them and sets them up when it
// uses them.
std::string without_libc_signals(const std::string& hex) {
    std::uint64_t set = std::stoull(hex, nullptr, 16);
    for (int signal = 32; signal < SIGRTMIN; ++signal)
        set &= ~(std::uint64_t(1) << (signal - 1));
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(set));
    return out;
}

constexpr const char* kNeedsRoot = "connection records of root's need root";

TEST(UsbipPrivileged, RunsTheSystemToolForTheTwoFormsWithAMinimalEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const std::vector<Request> accepted = {
        {{"attach", "-r", "192.168.8.1", "-b", "1-1.2"}},
        {{"attach", "-r", "192.168.8.1", "-b", "12-3.4.5"}},
        {{"detach", "-p", "0"}, {{"port0", kKelvoRecord}}},
        {{"detach", "-p", "255"}, {{"port255", kKelvoRecord}}},
        // the record of the port the tool reads the number as
        {{"detach", "-p", "007"}, {{"port7", kKelvoRecord}}},
    };
    for (const auto& run : accepted) {
        SCOPED_TRACE(lines(run.args));
        auto outcome = run_helper(run);
        EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
        EXPECT_EQ(outcome.tool_calls, lines(run.args));
        EXPECT_EQ(outcome.tool_env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
    }
}

TEST(UsbipPrivileged, LeavesTheCallersDescriptorsBehind) {
    auto outcome = run_helper({{"attach", "-r", "192.168.8.1", "-b", "1-1"}, {}, 0, true});
    ASSERT_TRUE(outcome.tool_ran) << outcome.stderr_text;
    EXPECT_EQ(outcome.tool_fds.find("inherited"), std::string::npos) << outcome.tool_fds;
}

// Limits, umask, signal mask, ignored signals and alarms all pass through pkexec and exec: the
// tool must not run with the caller's, which could stop it half-way through its record.
TEST(UsbipPrivileged, RunsTheToolWithRootsLimitsUmaskAndSignalsWhateverTheCallerSet) {
    struct Case {
        std::string caller;
        std::string key;
        std::string seen;  // for a limit, the soft one
    };
    const std::vector<Case> cases = {
        {"ulimit -Sf 4", "Max file size", "unlimited"},
        {"ulimit -Sn 64", "Max open files", "1024"},
        {"ulimit -St 5", "Max cpu time", "unlimited"},
        {"ulimit -Ss 256", "Max stack size", "8388608"},
        {"ulimit -Sc unlimited", "Max core file size", "0"},
        {"umask 000", "Umask:", "0022"},
        {"trap '' HUP PIPE TERM", "SigIgn:", "0000000000000000"},
        {"exec perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGHUP, SIGTERM)) or "
         "die; exec @ARGV' /usr/bin/env \"$@\"",
         "SigBlk:", "0000000000000000"},
        {"exec perl -e 'alarm 300; exec @ARGV' /usr/bin/env \"$@\"", "Alarm:", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller);
        Request run{{"attach", "-r", "192.168.8.1", "-b", "1-1"}};
        run.caller_setup = c.caller;
        auto outcome = run_helper(run);
        ASSERT_TRUE(outcome.tool_ran) << outcome.exit_code << ": " << outcome.stderr_text;
        EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
        std::string seen = first_word(tool_saw(outcome.tool_state, c.key));
        if (c.key == "SigIgn:") seen = without_libc_signals(seen);
        EXPECT_EQ(seen, c.seen) << outcome.tool_state;
    }
}

// A caller that lowers a hard limit as well: root raises it again. Root without that right, as
// in a container, keeps the caller's hard limit where root's soft one fits under it, and else
// refuses rather than run the tool under the caller's limit.
TEST(UsbipPrivileged, RaisesTheCallersHardLimitsOrRefuses) {
    struct Case {
        std::string caller;
        std::string key;
        std::string raised;         // the soft and hard limit, with the right to raise
        std::string without_right;  // the same, or else the refusal
    };
    const std::string refusal = "usbip-privileged: cannot raise the caller's limit on ";
    const std::vector<Case> cases = {
        {"ulimit -f 4", "Max file size", "unlimited unlimited bytes",
         refusal + "file size to root's: Operation not permitted\n"},
        {"ulimit -n 64", "Max open files", "1024 4096 files",
         refusal + "open files to root's: Operation not permitted\n"},
        {"ulimit -s 8192", "Max stack size", "8388608 unlimited bytes", "8388608 8388608 bytes"},
    };
    const bool may_raise = may_raise_hard_limits();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller + (may_raise ? "" : ", without the right to raise hard limits"));
        Request run{{"attach", "-r", "192.168.8.1", "-b", "1-1"}};
        run.caller_setup = c.caller;
        auto outcome = run_helper(run);
        const std::string& expected = may_raise ? c.raised : c.without_right;
        if (expected.starts_with("usbip-privileged: ")) {
            EXPECT_EQ(outcome.exit_code, 2u);
            EXPECT_FALSE(outcome.tool_ran) << outcome.tool_state;
            EXPECT_EQ(outcome.stderr_text, expected);
        } else {
            EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
            EXPECT_EQ(tool_saw(outcome.tool_state, c.key), expected) << outcome.tool_state;
        }
    }
}

TEST(UsbipPrivileged, AnswersWithTheToolsExitCode) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    auto outcome = run_helper({{"detach", "-p", "3"}, {{"port3", kKelvoRecord}}, 1});
    EXPECT_EQ(outcome.exit_code, 1u);
    EXPECT_EQ(outcome.tool_calls, "detach\n-p\n3\n");
}

TEST(UsbipPrivileged, AttachesOnlyFromTheKelvo) {
    const std::vector<std::string> hosts = {
        "127.0.0.1",
        "10.0.0.1",
        "192.168.8.10",
        "192.168.8.01",
        "::ffff:192.168.8.1",
        "kelvo.local",
        "k-1",
        "192.168.8.1 ",
        " 192.168.8.1",
        "192.168 .8.1",
        "",
        "-oProxyCommand=x",
        "192.168.8.256",
        "192.168.8.1:3240",
        "kelvo local",
        "1.2.3",
        "a..b",
        "a_b.example",
        "host-.example",
        std::string(64, 'a') + ".example",
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE("host '" + host + "'");
        auto outcome = run_helper({{"attach", "-r", host, "-b", "1-1"}});
        EXPECT_EQ(outcome.exit_code, 2u);
        EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
        EXPECT_EQ(outcome.stderr_text,
                  "usbip-privileged: attaches only from the Kelvo at 192.168.8.1, not from " +
                      host + "\n");
    }
}

TEST(UsbipPrivileged, DetachesOnlyAPortRecordedForTheKelvo) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const std::string only = "; only ports attached from the Kelvo at 192.168.8.1 are detached\n";
    const std::string unnamed =
        "usbip-privileged: the connection record of port 3 does not name the Kelvo" + only;
    const std::string record =
        "usbip-privileged: the connection record of port 3 (vhci_hcd/port3) ";
    const std::string folder = "usbip-privileged: the folder of the connection records (vhci_hcd) ";
    const std::vector<Record> kelvo = {{"port3", kKelvoRecord}};
    struct Case {
        std::string what;
        std::vector<Record> records;
        std::string err;  // empty: the tool runs
        Folder folder{};
    };
    const std::vector<Case> cases = {
        {"the Kelvo's record", kelvo, ""},
        {"a record only root reads, in a folder all read",
         {{"port3", kKelvoRecord, false, "", 0, fs::perms(0600)}},
         "",
         {0, fs::perms(0755)}},
        {"the Kelvo's, without a line end", {{"port3", "192.168.8.1 3240 1-1"}}, ""},
        {"another host", {{"port3", "10.0.0.5 3240 1-1\n"}}, unnamed},
        {"a local server", {{"port3", "127.0.0.1 3240 1-1.2\n"}}, unnamed},
        {"an address the Kelvo's begins", {{"port3", "192.168.8.10 3240 1-1\n"}}, unnamed},
        {"a name", {{"port3", "kelvo.local 3240 1-1\n"}}, unnamed},
        {"the address alone", {{"port3", "192.168.8.1"}}, unnamed},
        {"an empty record", {{"port3", ""}}, unnamed},
        {"only another port's record",
         {{"port4", kKelvoRecord}, {"port30", kKelvoRecord}},
         "usbip-privileged: cannot read the connection record of port 3 (vhci_hcd/port3: No such "
         "file or directory)" +
             only},
        {"no record folder",
         {},
         "usbip-privileged: cannot read the connection record of port 3 (vhci_hcd: No such file "
         "or directory)" +
             only},
        {"a folder in place of the record",
         {{"port3", "", true}},
         "usbip-privileged: cannot read the connection record of port 3 (vhci_hcd/port3: Is a "
         "directory)" +
             only},
        // Only root's own records, in root's own folder, are believed: anyone else could write
        // one that names the Kelvo.
        {"a symbolic link to the Kelvo's record",
         {{"elsewhere", kKelvoRecord}, {"port3", "", false, "elsewhere"}},
         record + "is a symbolic link" + only},
        {"another user's record",
         {{"port3", kKelvoRecord, false, "", kNobody}},
         record + "belongs to user 65534, not to root" + only},
        {"a record anyone may write",
         {{"port3", kKelvoRecord, false, "", 0, fs::perms(0666)}},
         record + "can be written by others than root" + only},
        {"a record its group may write",
         {{"port3", kKelvoRecord, false, "", 0, fs::perms(0620)}},
         record + "can be written by others than root" + only},
        {"another user's folder",
         kelvo,
         folder + "belongs to user 65534, not to root" + only,
         {kNobody}},
        {"a folder anyone may write, sticky as /tmp",
         kelvo,
         folder + "can be written by others than root" + only,
         {0, fs::perms(01777)}},
        {"a folder its group may write",
         kelvo,
         folder + "can be written by others than root" + only,
         {0, fs::perms(0770)}},
        {"a symbolic link to a folder of root's",
         kelvo,
         folder + "is a symbolic link" + only,
         {0, fs::perms(0700), true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request run{{"detach", "-p", "3"}, c.records};
        run.folder = c.folder;
        auto outcome = run_helper(run);
        if (c.err.empty()) {
            EXPECT_EQ(outcome.exit_code, 0u) << outcome.stderr_text;
            EXPECT_EQ(outcome.tool_calls, "detach\n-p\n3\n");
        } else {
            EXPECT_EQ(outcome.exit_code, 2u);
            EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
            EXPECT_EQ(outcome.stderr_text, c.err);
        }
    }
}

TEST(UsbipPrivileged, RefusesEveryOtherFormWithoutRunningTheTool) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"attach"},
        {"detach"},
        {"port"},
        {"version"},
        {"list", "-r", "192.168.8.1"},
        {"--help"},
        // options before the command, parts missing, swapped or extra
        {"-d", "attach", "-r", "192.168.8.1", "-b", "1-1"},
        {"--tcp-port", "3240", "attach", "-r", "192.168.8.1", "-b", "1-1"},
        {"-d", "detach", "-p", "1"},
        {"attach", "-r", "192.168.8.1"},
        {"attach", "-r", "192.168.8.1", "-b"},
        {"attach", "-b", "1-1", "-r", "192.168.8.1"},
        {"attach", "--remote", "192.168.8.1", "-b", "1-1"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1", "-d"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1", "extra"},
        {"detach", "-p"},
        {"detach", "-p", "1", "-p", "2"},
        {"detach", "--port", "1"},
        {"detach", "-p", "1", "extra"},
        // bus IDs
        {"attach", "-r", "192.168.8.1", "-b", "1-1;reboot"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1$(id)"},
        {"attach", "-r", "192.168.8.1", "-b", "$(id)"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1 2"},
        {"attach", "-r", "192.168.8.1", "-b", " 1-1"},
        {"attach", "-r", "192.168.8.1", "-b", "1-1.2.3.4.5.6.7.8.9.1"},  // 21 bytes
        {"attach", "-r", "192.168.8.1", "-b", ""},
        {"attach", "-r", "192.168.8.1", "-b", "-1"},
        // ports
        {"detach", "-p", "256"},
        {"detach", "-p", "-1"},
        {"detach", "-p", "3a"},
        {"detach", "-p", "+3"},
        {"detach", "-p", "0x3"},
        {"detach", "-p", " 3"},
        {"detach", "-p", ""},
        {"detach", "-p", "1000"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(lines(args));
        auto outcome = run_helper({args});
        EXPECT_EQ(outcome.exit_code, 2u);
        EXPECT_FALSE(outcome.tool_ran) << outcome.tool_calls;
        EXPECT_TRUE(outcome.stderr_text.starts_with("usbip-privileged: ")) << outcome.stderr_text;
        EXPECT_NE(outcome.stderr_text.find("usage: usbip-privileged attach -r HOST -b BUSID"),
                  std::string::npos);
    }
}

TEST(UsbipPrivileged, NamesTheRefusedPart) {
    EXPECT_TRUE(run_helper({{"attach", "-r", "192.168.8.1", "-b", "1-1;x"}})
                    .stderr_text.starts_with("usbip-privileged: Invalid bus ID format: 1-1;x\n"));
    EXPECT_TRUE(
        run_helper({{"detach", "-p", "256"}})
            .stderr_text.starts_with("usbip-privileged: not a port number below 256: 256\n"));
}

}  // namespace
