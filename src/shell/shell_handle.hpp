#pragma once
// The application handle with the shell's own operations: windows by label and the end of
// the event loop, as the commands and the setup hook see them.
#include <string_view>

#include "runtime/app_handle.hpp"

namespace vl::shell {

class ShellHandle : public runtime::AppHandle {
  public:
    virtual bool has_window(std::string_view label) const = 0;
    // Shows the window with `label` and gives it the input focus; false when there is none.
    virtual bool show_window(std::string_view label) = 0;
    // Ends the event loop with `code`; safe from any thread.
    virtual void request_exit(int code) = 0;
};

}  // namespace vl::shell
