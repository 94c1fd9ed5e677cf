/*
 * Checks that os_error_text gives the strerror text followed by "(os error N)" for a system error
 * number, whether it comes as an int, an asio error or a system_category error_code. Errors of
 * other categories keep their own message.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace vl::platform {
namespace {

TEST(OsError, SystemErrorsOfEitherLibraryGetTheCodeAndOthersTheirOwnMessage) {
    const std::string refused = os_error_text(ECONNREFUSED);
    EXPECT_EQ(refused, std::string(std::strerror(ECONNREFUSED)) + " (os error " +
                           std::to_string(ECONNREFUSED) + ")");
    // asio's connection_refused maps to the same system code, so its text must match the plain
    // ECONNREFUSED text exactly.
    EXPECT_EQ(os_error_text(std::error_code(asio::error::connection_refused)), refused);
    EXPECT_EQ(os_error_text(std::error_code(ECONNREFUSED, std::system_category())), refused);

    // eof and host_not_found belong to asio's own categories rather than the system one, so they
    // get their message with no code appended.
    const std::error_code eof = asio::error::eof;
    EXPECT_EQ(os_error_text(eof), eof.message());
    const std::error_code not_found = asio::error::host_not_found;
    EXPECT_EQ(os_error_text(not_found), not_found.message());
}

}  // namespace
}  // namespace vl::platform
