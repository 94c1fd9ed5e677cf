#pragma once
// The settings of this process, its web processes and its web views, which the shell applies and
// the benchmarks' bare window can apply too.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

namespace vl::shell {

// Call first thing in main, before any thread starts (it sets environment variables that the
// web processes inherit). The pages are small and mostly idle: their scripts run in the
// JavaScript interpreter, which keeps about 2 MB of JIT memory out of the web process, and the
// garbage collector marks with one thread. Large blocks are always mapped apart, so freeing them
// gives the memory back. A value the user set is left alone.
void prepare_process_environment();

// The web context every window shares, its data kept under `folder` (none: in memory only).
WebKitWebContext* new_web_context(const std::optional<std::filesystem::path>& folder);
// The settings every web view shares.
WebKitSettings* new_settings();

}  // namespace vl::shell
