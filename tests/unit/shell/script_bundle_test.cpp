/*
 * Checks bundle_module, which follows a module's './' imports through a reader and joins the files
 * into one script in evaluation order. It drops import lines and export keywords, or returns an
 * error message when joining would change what the code means.
 */
#include "shell/script_bundle.hpp"

#include <gtest/gtest.h>

#include <map>

using vl::shell::bundle_module;

namespace {

// Serves files by exact name from the map, which is moved into the lambda. An unknown name gives
// nullopt, which the bundler reports as an import that does not exist.
auto reader(std::map<std::string, std::string> files) {
    return [files = std::move(files)](std::string_view name) -> std::optional<std::string> {
        auto it = files.find(std::string(name));
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

// main imports a, a imports b, and b imports a back. Since a is still being visited, b is emitted
// first, then a, then main, each under a "// name" line. b's last line, which had no newline, gets
// one.
TEST(ScriptBundle, JoinsTheImportsInEvaluationOrderThroughACycle) {
    const auto read = reader({
        {"main.js",
         "import { a } from './a.js';\n"
         "import { b, shared } from './b.js';\n"
         "a(b(shared));\n"},
        {"a.js",
         "import { b } from './b.js';\n"
         "export function a(x) { return b(x); }\n"
         "export async function later() {}\n"},
        // b imports a back: a is on the way already, so b comes first.
        {"b.js",
         "import { a } from './a.js';\n"
         "export const shared = 1;\n"
         "let count = 0;\n"
         "export function b(x) { count += 1; return x ? x : a; }\n"
         "export class Box {}"},
    });
    auto bundle = bundle_module("main.js", read);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(*bundle,
              "// b.js\n"
              "const shared = 1;\n"
              "let count = 0;\n"
              "function b(x) { count += 1; return x ? x : a; }\n"
              "class Box {}\n"
              "// a.js\n"
              "function a(x) { return b(x); }\n"
              "async function later() {}\n"
              "// main.js\n"
              "a(b(shared));\n");
}

TEST(ScriptBundle, AScriptWithoutImportsComesBackByteForByte) {
    const std::string text = "// x\r\nexport function f() {}\nconst y = 2;";
    auto bundle = bundle_module("solo.js", reader({{"solo.js", text}}));
    ASSERT_TRUE(bundle) << bundle.error();
    // With no imports nothing is rewritten: no name line is added, and both the \r\n and the
    // export keyword stay.
    EXPECT_EQ(*bundle, text);
}

// Default, namespace, renamed and bare imports, default exports and export lists are refused. The
// f2 case shows a clash needs the whole name, not a prefix, and a declaration without export
// cannot be imported.
TEST(ScriptBundle, RefusesWhatWouldChangeMeaningOnceJoined) {
    const std::string use = "import { f } from './lib.js';\n";
    const struct {
        std::string main, lib, error;
    } cases[] = {
        {"import { g } from './gone.js';\n", "", "main.js imports ./gone.js, which does not exist"},
        {"import f from './lib.js';\n", "export function f() {}\n",
         "main.js: unsupported import: import f from './lib.js';"},
        {"import * as lib from './lib.js';\n", "",
         "main.js: unsupported import: import * as lib"
         " from './lib.js';"},
        {"import { f as g } from './lib.js';\n", "export function f() {}\n",
         "main.js: unsupported import: import { f as g } from './lib.js';"},
        {"import './lib.js';\n", "", "main.js: unsupported import: import './lib.js';"},
        {use, "export default function f() {}\n",
         "lib.js: unsupported export: export default function f() {}"},
        {use, "function f() {}\nexport { f };\n", "lib.js: unsupported export: export { f };"},
        {use, "function f() {}\n", "main.js imports f, which lib.js does not export"},
        {use + "const f2 = 1;\nlet shared = 0;\n", "export function f() {}\nconst shared = 1;\n",
         "shared is declared by both lib.js and main.js"},
        {use, "export function f() {}\nconst { a, b } = {};\n",
         "lib.js: unsupported top-level declaration: const { a, b } = {};"},
    };
    // ASSERT_FALSE ends the loop at the first case that bundles and prints both sources.
    for (const auto& c : cases) {
        auto bundle = bundle_module("main.js", reader({{"main.js", c.main}, {"lib.js", c.lib}}));
        ASSERT_FALSE(bundle) << c.main << c.lib;
        EXPECT_EQ(bundle.error(), c.error);
    }
}
