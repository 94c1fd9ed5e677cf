#pragma once
// Build step: a page script and the sibling modules it imports, at any depth, joined into one
// module, so the page loads its script in one request instead of one round of requests per
// level of imports.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::shell {

// A module's text by its file name ("app-state.js"), or nothing when there is none.
using ModuleReader = std::function<std::optional<std::string>(std::string_view name)>;

// The modules in evaluation order (each after what it imports; a module already on the way is
// not entered again, as the browser does it), without their import lines and with `export` taken
// off their declarations. A script that imports nothing comes back byte for byte.
// Understood: one-line imports "import { a, b } from './name.js';" and declarations written at
// the start of a line. Anything else that would change meaning once joined is an error: another
// form of import or export, an import of a name its module does not export, a top-level name
// declared by two modules.
std::expected<std::string, std::string> bundle_module(std::string_view entry,
                                                      const ModuleReader& read);

}  // namespace vl::shell
