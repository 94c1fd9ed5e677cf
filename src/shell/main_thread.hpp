#pragma once
// Moves work onto the GTK loop. The closure runs once on the main thread (at once when called
// there, always queued from another thread) and is freed on every path, also when the loop never
// runs it.
#include <functional>

namespace vl::shell {

void run_on_main(std::move_only_function<void()> job);

}  // namespace vl::shell
