#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "test_support.hpp"

using vl::app::CommandArgs;
using vl::shell::CommandAnswer;
using vl::shell::CommandCall;

namespace {

// Members are built in declaration order, so app, state, io and opened must stay above handler,
// which takes them; the opener records each URL and answers opener_result.
struct Harness {
    vl::test::RecordingAppHandle app;
    vl::shell::ManagedState state;
    asio::io_context io;
    std::vector<std::string> opened;
    bool opener_result = true;
    vl::shell::CommandHandler handler =
        vl::app::make_dispatcher(app, state, io.get_executor(), {[this](const std::string& url) {
                                     opened.push_back(url);
                                     return opener_result;
                                 }});

    // Answers the call; nullopt when the dispatcher did not handle it.
    std::optional<CommandAnswer> call(std::string name, std::string args = "{}") {
        std::optional<CommandAnswer> answer;
        CommandCall c{std::move(name), std::move(args), "main",
                      [&](CommandAnswer a) { answer = std::move(a); }};
        // A false return means the name was not handled, which tests tell apart from an error
        // answer.
        if (!handler(c)) return std::nullopt;
        // An earlier call left the io_context stopped when run returned; without restart the next
        // run would return at once and the answer would never arrive.
        io.restart();
        io.run();
        EXPECT_TRUE(answer.has_value()) << "handled but never answered";
        return answer;
    }
};

// Empty when the answer is missing or holds a value, so tests can compare against the error text
// alone.
std::string error_of(const std::optional<CommandAnswer>& answer) {
    return answer && !answer->has_value() ? answer->error() : std::string();
}

// Sets an environment variable for one scope and on leaving restores the earlier value, or removes
// the variable when it had none.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// Names that differ only in case or whitespace, prefixes of real names and the empty name are left
// unhandled (nullopt); show_window is handled.
TEST(Dispatcher, MatchesNamesExactly) {
    Harness h;
    for (const char* name : {"Open_url", "open_url ", " show_window", "get_startup", "attach",
                             "GET_CONNECTION_STATUS", ""})
        EXPECT_FALSE(h.call(name).has_value()) << name;
    EXPECT_TRUE(h.call("show_window").has_value());
}

TEST(Dispatcher, OpenUrlAcceptsOnlyExactHttpAndHttpsPrefixes) {
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.org/x", true}, {"http://", true},
        {"HTTPS://example.org", false},  {" https://example.org", false},
        {"ftp://example.org", false},    {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        Harness h;
        auto answer = h.call("open_url", vl::common::to_json_text({{"url", c.url}}));
        ASSERT_TRUE(answer.has_value());
        if (c.opened) {
            EXPECT_EQ(answer->value_or("?"), "null") << c.url;
            EXPECT_EQ(h.opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(error_of(answer), "Only HTTP/HTTPS URLs are allowed") << c.url;
            EXPECT_TRUE(h.opened.empty());
        }
    }
    Harness refused;
    refused.opener_result = false;
    EXPECT_EQ(error_of(refused.call("open_url", R"({"url":"https://x.org"})")),
              "Failed to open URL");
}

// Every malformed argument set, including a missing key, a wrong type and a top-level array, must
// fail naming both the key and the command; no autostart folder appearing shows that nothing ran.
TEST(Dispatcher, DecodingErrorsNameTheKeyAndTheCommandAndRunNothing) {
    vl::test::TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    for (const char* args :
         {"{}", R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})", "[true]"}) {
        Harness h;
        auto answer = h.call("set_startup_enabled", args);
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->has_value()) << args;
        EXPECT_NE(answer->error().find("`enabled`"), std::string::npos) << answer->error();
        EXPECT_NE(answer->error().find("`set_startup_enabled`"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));
    Harness h;
    auto missing_url = h.call("open_url", R"({"link":"https://x.org"})");
    EXPECT_NE(error_of(missing_url).find("`url`"), std::string::npos);
    EXPECT_TRUE(h.opened.empty());
}

// Negatives, values above 4294967295, fractions, strings, booleans and even 3.0 are refused, while
// other keys beside port are ignored. For absent or null, value_or(1) still giving an empty
// optional shows optional_unsigned succeeded with nullopt rather than failing.
TEST(CommandArgs, UnsignedIntegersMustBeWholeAndInRange) {
    struct Case {
        const char* args;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {R"({"port":3})", 3u},           {R"({"port":4294967295})", 4294967295u},
        {R"({"port":-1})", {}},          {R"({"port":4294967296})", {}},
        {R"({"port":2.5})", {}},         {R"({"port":"3"})", {}},
        {R"({"port":true})", {}},        {R"({"port":3.0})", {}},
        {R"({"other":1,"port":7})", 7u},
    };
    for (const auto& c : cases) {
        CommandArgs args("detach_device", c.args);
        auto port = args.unsigned_integer<std::uint32_t>("port");
        if (c.value) {
            EXPECT_EQ(port.value_or(0), *c.value) << c.args;
        } else {
            ASSERT_FALSE(port.has_value()) << c.args;
            EXPECT_NE(port.error().find("`detach_device`"), std::string::npos);
        }
    }
    CommandArgs u16("fetch_can_api", R"({"port":65536})");
    EXPECT_FALSE(u16.unsigned_integer<std::uint16_t>("port").has_value());
    for (const char* absent : {"{}", R"({"port":null})"})
        EXPECT_EQ(CommandArgs("fetch_can_api", absent)
                      .optional_unsigned<std::uint16_t>("port")
                      .value_or(std::uint16_t{1}),
                  std::optional<std::uint16_t>{});
    EXPECT_EQ(CommandArgs("fetch_can_api", R"({"port":8081})")
                  .optional_unsigned<std::uint16_t>("port")
                  .value_or(std::nullopt),
              std::optional<std::uint16_t>{8081});
}

// The text reads "invalid argument `key` for command `name`: invalid type: <found>, expected
// <kind>"; floating values print in shortest form, so 3.0 is `3` and 1e300 is `1e+300`. A wrong
// kind is an invalid type, whereas an integer outside u16 is an invalid value.
TEST(CommandArgs, TypeFaultsSayWhatWasFound) {
    auto fault = [](const auto& decoded) {
        return decoded ? std::string("decoded") : decoded.error();
    };
    struct Case {
        const char* value;
        const char* found;
    } cases[] = {
        {"null", "null"},
        {"false", "boolean `false`"},
        {"-7", "integer `-7`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"2.5", "floating point `2.5`"},
        {"3.0", "floating point `3`"},
        {"1e300", "floating point `1e+300`"},
        {"[1]", "a sequence"},
        {"{}", "a map"},
    };
    for (const auto& c : cases) {
        const std::string args = std::string(R"({"on":)") + c.value + "}";
        EXPECT_EQ(fault(CommandArgs("set_it", args).string("on")),
                  std::string("invalid argument `on` for command `set_it`: invalid type: ") +
                      c.found + ", expected a string")
            << args;
    }
    EXPECT_EQ(fault(CommandArgs("set_it", R"({"n":"a\"b"})").boolean("n")),
              "invalid argument `n` for command `set_it`: invalid type: string \"a\\\"b\", "
              "expected a boolean");
    EXPECT_EQ(
        fault(CommandArgs("set_it", R"({"n":"3"})").unsigned_integer<std::uint16_t>("n")),
        "invalid argument `n` for command `set_it`: invalid type: string \"3\", expected u16");
    EXPECT_EQ(
        fault(CommandArgs("set_it", R"({"n":-3})").unsigned_integer<std::uint16_t>("n")),
        "invalid argument `n` for command `set_it`: invalid value: integer `-3`, expected u16");
    EXPECT_EQ(
        fault(CommandArgs("set_it", R"({"n":65536})").unsigned_integer<std::uint16_t>("n")),
        "invalid argument `n` for command `set_it`: invalid value: integer `65536`, expected u16");
}

// Starts disabled; enabling writes an entry whose Exec line runs this test's own executable, read
// from /proc/self/exe, and disabling again reads back false.
TEST(Dispatcher, StartAtLoginRoundTripThroughTheAutostartEntry) {
    vl::test::TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    Harness h;
    EXPECT_EQ(h.call("get_startup_enabled")->value_or(""), "false");
    EXPECT_EQ(h.call("set_startup_enabled", R"({"enabled":false})")->value_or(""), "null");
    EXPECT_EQ(h.call("set_startup_enabled", R"({"enabled":true})")->value_or(""), "null");
    EXPECT_EQ(h.call("get_startup_enabled")->value_or(""), "true");
    auto entry = vl::test::read_file(config.path() / "autostart" / "VelmorandiLink.desktop");
    auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(entry.find("\nExec=env Malloc=1 \"" + exe + "\"\n"), std::string::npos) << entry;
    EXPECT_EQ(h.call("set_startup_enabled", R"({"enabled":false})")->value_or(""), "null");
    EXPECT_EQ(h.call("get_startup_enabled")->value_or(""), "false");
}

// A plain file where the autostart folder belongs makes enabling fail with an os error in the
// text; a folder bearing the entry's name then still reads as disabled.
TEST(Dispatcher, StartAtLoginReportsAnUnusableFolderAndOnlyRegularFilesCount) {
    vl::test::TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    vl::test::write_file(config.path() / "autostart", "a file where the folder belongs");
    Harness h;
    auto answer = h.call("set_startup_enabled", R"({"enabled":true})");
    EXPECT_TRUE(error_of(answer).starts_with("Failed to open Run key: ")) << error_of(answer);
    EXPECT_NE(error_of(answer).find(" (os error "), std::string::npos);
    std::filesystem::remove(config.path() / "autostart");
    std::filesystem::create_directories(config.path() / "autostart" / "VelmorandiLink.desktop");
    EXPECT_EQ(h.call("get_startup_enabled")->value_or(""), "false");
}

// Without a managed AppState the command answers an error naming itself; once a state is managed,
// the default ConnectionStatus answers as JSON.
TEST(Dispatcher, TaskCommandsNeedTheManagedStateAndAnswerFromTheRuntime) {
    Harness h;
    auto unmanaged = h.call("get_connection_status");
    ASSERT_TRUE(unmanaged.has_value());
    EXPECT_NE(error_of(unmanaged).find("get_connection_status"), std::string::npos);
    auto state = std::make_shared<vl::app::AppState>();
    state->connection_status = vl::runtime::make_shared_value(vl::link::ConnectionStatus{});
    state->firmware_status = vl::runtime::make_shared_value(vl::firmware::FirmwareStatus{});
    h.state.manage(state);
    EXPECT_EQ(h.call("get_connection_status")->value_or(""),
              R"({"state":"disconnected","host":"192.168.8.1","devices":[]})");
}

// Extra arguments are ignored; the recorded shown_ list proves the main window was shown exactly
// once.
TEST(Dispatcher, ShowWindowShowsMainAndAnswersNull) {
    Harness h;
    EXPECT_EQ(h.call("show_window", R"({"ignored":1})")->value_or(""), "null");
    EXPECT_EQ(h.app.shown_, std::vector<std::string>{"main"});
}

// The device commands reach their bodies with decoded arguments; a port that does not decode
// never starts the tool.
TEST(Dispatcher, DeviceCommandsDecodeTheirArgumentsBeforeTheToolRuns) {
    Harness h;
    vl::test::TempDir program;
    h.app.resource_dir_ = program.path();
    auto runs = program / "runs.txt";
    // The fake tool appends its arguments to runs.txt and prints done, so its output comes back as
    // the JSON string "done".
    vl::test::write_script(program / "resources" / "usbip",
                           "echo \"$*\" >> '" + runs.string() + "'\necho done\n");
    for (const char* bad :
         {R"({"port":-1})", R"({"port":4294967296})", R"({"port":2.5})", R"({"port":"3"})", "{}"}) {
        auto answer = h.call("detach_device", bad);
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(error_of(answer).find("`port`"), std::string::npos) << bad;
    }
    // runs.txt still missing proves that none of the bad ports started the tool.
    EXPECT_FALSE(std::filesystem::exists(runs));
    EXPECT_EQ(h.call("detach_device", R"({"port":3})")->value_or(""), "\"done\"");
    EXPECT_EQ(vl::test::read_file(runs), "detach -p 3\n");
    // attach_device without a managed state fails with a message that mentions the state.
    EXPECT_NE(error_of(h.call("attach_device", R"({"busid":"1-1"})")).find("state"),
              std::string::npos);
}

// An endpoint holding ".." is refused before the 8080-8081 range is checked, and a missing
// endpoint or an undecodable port fails in decoding; the only in-range port comes without an
// endpoint, so no case passes every check.
TEST(Dispatcher, CanApiChecksTheEndpointBeforeThePortAndNeverConnectsOnEither) {
    Harness h;
    EXPECT_EQ(error_of(h.call("fetch_can_api", R"({"endpoint":"../x","port":9090})")),
              "Invalid endpoint");
    EXPECT_EQ(error_of(h.call("fetch_can_api", R"({"endpoint":"status","port":9090})")),
              "Invalid port (must be 8080-8081)");
    EXPECT_NE(error_of(h.call("fetch_can_api", R"({"port":8080})")).find("`endpoint`"),
              std::string::npos);
    EXPECT_NE(
        error_of(h.call("fetch_can_api", R"({"endpoint":"status","port":-1})")).find("`port`"),
        std::string::npos);
}

// A tool script that exits with 0 reads as installed, answered as the JSON true.
TEST(Dispatcher, DriverCheckAnswersABoolean) {
    Harness h;
    vl::test::TempDir program;
    h.app.resource_dir_ = program.path();
    vl::test::write_script(program / "resources" / "usbip", "exit 0\n");
    EXPECT_EQ(h.call("check_driver_installed")->value_or(""), "true");
}

// Without a managed state the status command fails naming itself, and a non-boolean keepSettings
// fails naming the key; once a state is managed, the default FirmwareStatus answers with nulls and
// idle.
TEST(Dispatcher, FirmwareCommandsReadTheManagedStatus) {
    Harness h;
    EXPECT_NE(error_of(h.call("get_firmware_status")).find("get_firmware_status"),
              std::string::npos);
    EXPECT_NE(error_of(h.call("push_firmware_update", R"({"keepSettings":"yes"})"))
                  .find("`keepSettings`"),
              std::string::npos);
    auto state = std::make_shared<vl::app::AppState>();
    state->connection_status = vl::runtime::make_shared_value(vl::link::ConnectionStatus{});
    state->firmware_status = vl::runtime::make_shared_value(vl::firmware::FirmwareStatus{});
    h.state.manage(state);
    EXPECT_EQ(h.call("get_firmware_status")->value_or(""),
              R"({"cached_version":null,"device_version":null,"update_available":false,)"
              R"("operation":"idle","notes":null})");
}
