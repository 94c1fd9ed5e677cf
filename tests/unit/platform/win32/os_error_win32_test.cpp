/*
 * Checks the text os_error_text builds for Win32 and socket codes, and that open_uri fails on a
 * path that does not exist. Only the framing around the system's wording is checked.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "platform/open_uri.hpp"
#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

// The system's wording differs between versions (and under wine): only the frame is ours.
TEST(OsErrorWin32, SystemMessageThenTheCode) {
    // Each text must end in " (os error N)"; what remains must be non-empty, a single line and
    // without a trailing space.
    for (int code : {2, 5, 10060}) {
        const std::string text = os_error_text(code);
        const std::string tail = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(tail)) << text;
        const std::string message = text.substr(0, text.size() - tail.size());
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(message.back(), ' ') << text;
    }
}

// An asio socket error carries the system value, so it gets the system text; eof has no system
// code and keeps asio's own message.
TEST(OsErrorWin32, SocketErrorsOfAsioGetTheSystemMessage) {
    const std::error_code refused = asio::error::connection_refused;
    EXPECT_EQ(os_error_text(refused), os_error_text(refused.value()));
    const std::error_code eof = asio::error::eof;
    EXPECT_EQ(os_error_text(eof), eof.message());
}

TEST(OpenUriWin32, NothingToOpenIsAFailure) {
    test::TempDir dir;
    EXPECT_FALSE(open_uri((dir.path() / "missing.nothing").string()));
}

}  // namespace
}  // namespace vl::platform
