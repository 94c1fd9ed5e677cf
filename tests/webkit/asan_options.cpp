// Linked into the test programs that drive GTK and WebKit: they skip the leak check, since
// GTK, fontconfig, Pango and WebKit keep process-wide caches and finish their views after the
// loop stops. Address and undefined-behaviour errors still stop the test.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "detect_leaks=0";
}
