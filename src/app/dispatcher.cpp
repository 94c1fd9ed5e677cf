// Temporary until the dispatcher lands: every command is "not found".
#include "app/dispatcher.hpp"

namespace vl::app {

shell::CommandHandler make_dispatcher(shell::AppHandle&, shell::ManagedState&) {
    return [](shell::CommandCall&) { return false; };
}

}  // namespace vl::app
