// Waits until a top-level window of the given title, wider than 100 px (the tray icon bears the
// program's title too), is mapped, and prints the wall-clock time of the map in milliseconds.
// The X server tells it at once; polling with xdotool cost the machine more than the launch
// it measured.
//   launch-map-wait TITLE      prints "ready" once it listens, then the time, and exits
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_wanted(Display* display, Window window, std::string_view title) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width <= 100)
        return false;
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return false;
    const bool same = title == name;
    XFree(name);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launch-map-wait TITLE\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "launch-map-wait: no X display\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify) continue;
        const long long at = now_ms();
        if (!is_wanted(display, event.xmap.window, argv[1])) continue;
        std::printf("%lld\n", at);
        XCloseDisplay(display);
        return 0;
    }
}
