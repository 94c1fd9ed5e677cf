// The private display of the tests that open windows.
#include "display.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(PrivateDisplay, LeavesNoSessionBusToAutolaunch) {
    vl::test::use_private_display();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    // With a display and no bus address, GLib starts a session bus for the display (through
    // dbus-launch) and waits for it; the tests' first web view would do so on the main thread.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_EQ(bus, nullptr) << "a session bus was reached or autolaunched";
    if (bus) g_object_unref(bus);
    ASSERT_NE(error, nullptr);
    g_error_free(error);
}
