/*
 * Checks that open_uri hands the whole address to the handler registered for its scheme, and that
 * it fails with a message for a scheme no handler claims.
 */
#include "platform/open_uri.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_support.hpp"

// The desktop's default handler for https is a recording script registered in private XDG
// folders, so the real GIO lookup and launch run without a browser.
TEST(OpenUri, HandsTheAddressToTheDefaultHandlerForItsScheme) {
    vl::test::TempDir home;
    auto record = home / "opened.txt";
    vl::test::write_script(home / "bin" / "record-uri",
                           "printf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    vl::test::write_file(home / "data" / "applications" / "vl-test-browser.desktop",
                         "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                             (home / "bin" / "record-uri").string() +
                             " %u\nMimeType=x-scheme-handler/https;\n");
    vl::test::write_file(
        home / "config" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=vl-test-browser.desktop\n");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // Pointing XDG_DATA_DIRS at a folder that does not exist leaves out every system-wide
    // application, so only the test browser can be chosen.
    setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);

    EXPECT_TRUE(vl::platform::open_uri("https://example.org/a?b=c"));
    // The handler is launched without waiting for it, so this polls up to 200 times, 10 ms apart,
    // giving 2 s in all for the record to appear.
    for (int i = 0; i < 200 && vl::test::read_file(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vl::test::read_file(record), "https://example.org/a?b=c\n");
    // Nothing handles this scheme, so the call must fail and say why.
    const auto refused = vl::platform::open_uri("vl-unknown-scheme:x");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}
