/*
 * Joins a page script and the sibling modules it imports into one script, working line by line
 * with regular expressions rather than a JavaScript parser. read_module splits a module into its
 * body (import lines dropped, "export " cut off), its imports and its top-level declared and
 * exported names. Bundler walks the imports depth first and records each module in order_ after
 * the modules it imports. join then checks that every imported name is exported by its module and
 * that no top-level name is declared twice, and concatenates the bodies, each under a "// name"
 * line. bundle_module returns an entry that imports nothing unchanged and otherwise runs the
 * Bundler from it.
 */
#include "shell/script_bundle.hpp"

#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <vector>

namespace vl::shell {
namespace {

// `from` is the sibling's file name without "./"; `names` are the imported names, trimmed.
struct Import {
    std::string from;
    std::vector<std::string> names;
};

struct Module {
    std::string body;  // without its import lines, `export` taken off
    std::vector<Import> imports;
    std::set<std::string> exported;
    std::vector<std::string> declared;
};

// The whole line must match: "import { a, b } from './x.js';" gives " a, b " as group 1 and "x.js"
// as group 2; double quotes, defaults or paths outside the folder do not match.
const std::regex kImport(R"(^import \{([^}]*)\} from '\./([\w.-]+\.js)';\s*$)");
// The only export forms accepted; "export default" or "export { a }" fail this and are refused.
const std::regex kExportable(R"(^export ((async )?function\b|const |let |class ))");
// Group 1 marks an exported declaration and group 7 holds the declared name: "export async
// function go(" gives "go". "const { a } = b" gives an empty group 7, which read_module refuses.
const std::regex kDeclaration(
    R"(^(export )?(((async )?function\b\*?\s*)|((const|let|var|class)\s+))([\w$]*))");

std::unexpected<std::string> failure(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts)
        text += part;
    return std::unexpected(std::move(text));
}

// The loop runs while `at` is at most the size so the last segment is taken even without a
// trailing comma; empty segments from "a,,b" or "a," are dropped. A name with inner spaces, such
// as "a as b", is kept and refused by read_module.
std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(at, end - at);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) names.push_back(name);
        at = end + 1;
    }
    return names;
}

// Lines keep their endings in the body; `bare` is the same line without its trailing CR and LF and
// is what the patterns see. A line of only line endings gives an empty `bare`, because npos + 1
// wraps to 0.
std::expected<Module, std::string> read_module(const std::string& name, const std::string& text) {
    Module module;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        const std::string bare = line.substr(0, line.find_last_not_of("\r\n") + 1);
        std::smatch match;
        // Any line that begins with "import" must be a supported import; a matched import line is
        // left out of the body.
        if (bare.starts_with("import")) {
            if (!std::regex_match(bare, match, kImport))
                return failure({name, ": unsupported import: ", bare});
            Import import{match[2], split_names(match[1])};
            for (const auto& imported : import.names)
                if (imported.find_first_of(" \t") != std::string::npos)
                    return failure({name, ": unsupported import: ", bare});
            module.imports.push_back(std::move(import));
            continue;
        }
        if (bare.starts_with("export")) {
            if (!std::regex_search(bare, kExportable))
                return failure({name, ": unsupported export: ", bare});
            // kExportable guarantees the seven characters "export " are there; they are removed
            // from the body only, while `bare` keeps them so kDeclaration can mark the name as
            // exported.
            line.erase(0, 7);
        }
        // The pattern is anchored at the line's start, so only declarations written at column 0
        // count; indented code inside functions is never taken as top-level.
        if (std::regex_search(bare, match, kDeclaration)) {
            const std::string declared = match[7];
            if (declared.empty())
                return failure({name, ": unsupported top-level declaration: ", bare});
            module.declared.push_back(declared);
            if (match[1].matched) module.exported.insert(declared);
        }
        module.body += line;
    }
    // A final newline keeps the next module's "// name" header on a line of its own.
    if (!module.body.empty() && !module.body.ends_with('\n')) module.body += '\n';
    return module;
}

// Holds the reader by reference, so the reader must outlive the Bundler.
class Bundler {
  public:
    explicit Bundler(const ModuleReader& read) : read_(read) {}

    // `by` is the importing module, used only in the error text. A name already in modules_
    // returns at once, whether it is finished or still being entered, which is how an import cycle
    // stops.
    std::expected<void, std::string> visit(const std::string& name, const std::string& by) {
        if (modules_.contains(name)) return {};
        auto text = read_(name);
        if (!text) return failure({by, " imports ./", name, ", which does not exist"});
        auto module = read_module(name, *text);
        if (!module) return std::unexpected(module.error());
        return enter(name, std::move(*module));
    }

    // A module already read, then what it imports, before it in the order.
    std::expected<void, std::string> enter(const std::string& name, Module module) {
        // The module is stored before its imports are visited so a cycle back to it finds it;
        // std::map keeps the reference valid while later modules are added.
        const Module& kept = modules_.emplace(name, std::move(module)).first->second;
        for (const auto& import : kept.imports)
            if (auto done = visit(import.from, name); !done) return done;
        // Appended after all its imports, so for a cycle a→b→a the order is b, then a.
        order_.push_back(name);
        return {};
    }

    // `owner` maps each top-level name to the first module that declared it.
    std::expected<std::string, std::string> join() const {
        std::map<std::string, std::string> owner;
        std::string out;
        for (const auto& name : order_) {
            const Module& module = modules_.at(name);
            for (const auto& import : module.imports)
                for (const auto& imported : import.names)
                    if (!modules_.at(import.from).exported.contains(imported))
                        return failure({name, " imports ", imported, ", which ", import.from,
                                        " does not export"});
            for (const auto& declared : module.declared)
                if (auto [it, fresh] = owner.emplace(declared, name); !fresh)
                    return failure({declared, " is declared by both ", it->second, " and ", name});
            out.append("// ").append(name).append("\n").append(module.body);
        }
        return out;
    }

  private:
    const ModuleReader& read_;
    std::map<std::string, Module> modules_;
    std::vector<std::string> order_;
};

}  // namespace

// The entry's text is read once here; it goes through read_module first, so its lines are checked
// even when it imports nothing.
std::expected<std::string, std::string> bundle_module(std::string_view entry,
                                                      const ModuleReader& read) {
    const std::string name(entry);
    auto text = read(name);
    if (!text) return failure({name, " does not exist"});
    auto module = read_module(name, *text);
    if (!module) return std::unexpected(module.error());
    // This returned text keeps its "export" keywords, since only bodies in a join have them taken
    // off.
    if (module->imports.empty()) return *text;
    Bundler bundler(read);
    if (auto done = bundler.enter(name, std::move(*module)); !done)
        return std::unexpected(done.error());
    return bundler.join();
}

}  // namespace vl::shell
