// The settings of this process, its web processes and its web views.
#include "shell/process_setup.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string>

namespace vl::shell {

void prepare_process_environment() {
    setenv("JSC_useJIT", "0", /*overwrite=*/0);
    // One marker thread per core wakes on every collection of a heap of a few megabytes.
    setenv("JSC_numberOfGCMarkers", "1", /*overwrite=*/0);
    // WebKit's own allocator keeps a scavenger thread returning pages after every bit of page
    // activity; the system allocator idles and holds less. WebKit's libraries chose this
    // process's allocator before main ran, so for this process the launchers set it (the
    // installed script and the autostart entry); here it still reaches the child processes.
    setenv("Malloc", "1", /*overwrite=*/0);
    // The pages are painted in software (hardware acceleration is off), so the GPU buffer path
    // is never used; probing it set up EGL and its rendering threads, about 0.2 s of the start.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
    // This process's system-memory monitor reads /proc a byte per call, some 150 calls a second
    // for the life of the program; without it the web processes watch their own memory.
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", /*overwrite=*/0);
    // glibc raises its mmap threshold to the size of each large block freed, so later large
    // blocks land in the heap, and whether the heap shrinks again depends on what was allocated
    // above them: a hidden page's web process held 26 or 29 MB from one start to the next.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
        constexpr int kMmapThreshold = 128 * 1024;  // glibc's starting value, kept fixed
        setenv("MALLOC_MMAP_THRESHOLD_", std::to_string(kMmapThreshold).c_str(), /*overwrite=*/0);
        mallopt(M_MMAP_THRESHOLD, kMmapThreshold);  // this process read its variables already
    }
    // An idle tray program: a few malloc arenas serve its threads; one per thread costs memory.
    mallopt(M_ARENA_MAX, 2);
}

namespace {

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

WebKitWebContext* new_web_context(const std::optional<std::filesystem::path>& folder) {
    WebKitWebsiteDataManager* data = nullptr;
    if (folder) {
        const std::string base = (*folder / "webview" / "data").string();
        const std::string cache = (*folder / "webview" / "cache").string();
        data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                         "base-cache-directory", cache.c_str(), nullptr));
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    // The pages' memory hardly moves, and each check walks the web process's whole /proc smaps
    // (about half of what an idle web process spends): check every few minutes, not every 30 s.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 300);
    auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                data, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return web;
}

WebKitSettings* new_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A page's window.open reaches the shell also after the click's user gesture has run out
    // (the options page opens its link so when the open_url command fails): it never becomes a
    // web view, and an outside address goes to the link-opening service under its rule, which
    // the pages may ask for at any time anyway (see on_create).
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The main page polls and auto-connects while its window sits hidden in the tray.
    disable_feature(settings, "HiddenPageDOMTimerThrottling");
    // WebKit connects to a clicked link's server (and a preconnect hint's) whatever
    // on_decide_policy decides: the pages reach no outside server at all.
    disable_feature(settings, "LinkPreconnect");
    return settings;
}

}  // namespace vl::shell
