#pragma once
// One call of a page to the native side, as the shell hands it to the command handler.
#include <expected>
#include <functional>
#include <string>

namespace vl::shell {

// A JSON text on success (the page's promise resolves with it), else the error text.
using CommandAnswer = std::expected<std::string, std::string>;

struct CommandCall {
    std::string name;
    std::string args_json;     // the arguments object as the page sent it
    std::string window_label;  // the calling window
    // Answers the page exactly once; callable from any thread (the shell moves it to the
    // main thread). Dropping it unanswered rejects the call.
    std::move_only_function<void(CommandAnswer)> respond;
};

// Runs on the main thread for every call; false means "not handled": the shell answers its
// own command-not-found error.
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace vl::shell
