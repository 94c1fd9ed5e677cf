// The pages are ES modules: the app:// scheme must serve them so that the web view runs a
// module file, its imports and a hashed inline module under the pages' own policy, and still
// refuses an inline module the policy does not list.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

using vl::test::ShellFixture;
using vl::test::test_window;
using vl::test::TestPages;

TEST(ShellPages, ModuleScriptsAndTheirImportsRunUnderThePagePolicy) {
    const std::string listed =
        "import { word } from './part.js'; velmorandi.invoke('report', {inline: word});";
    const std::string unlisted = "velmorandi.invoke('report', {unlisted: true});";
    TestPages pages;
    pages.add("/index.html",
              "<!DOCTYPE html><html><head><title>m</title>"
              "<script src=\"violations.js\"></script>"
              "<script type=\"module\" src=\"main.js?v=4\"></script>"
              "<script type=\"module\">" +
                  listed + "</script><script type=\"module\">" + unlisted +
                  "</script></head><body></body></html>",
              vl::shell::sha256_hash_source(listed));
    pages.add("/violations.js",
              "document.addEventListener('securitypolicyviolation', (e) => "
              "velmorandi.invoke('report', {violation: e.violatedDirective}));");
    pages.add("/main.js",
              "import { word } from './part.js';\n"
              "velmorandi.invoke('report', {file: word, strict: this === undefined});");
    pages.add("/part.js", "export const word = 'imported';");
    ShellFixture f;
    f.start(pages);
    ASSERT_TRUE(f.shell->create_window(test_window("main", "index.html")));
    auto file = f.wait_report("file");
    ASSERT_TRUE(file) << "the module file did not run";
    EXPECT_EQ((*file)["file"], "imported");
    EXPECT_EQ((*file)["strict"], true);
    auto inline_report = f.wait_report("inline");
    ASSERT_TRUE(inline_report) << "the hashed inline module did not run";
    EXPECT_EQ((*inline_report)["inline"], "imported");
    auto violation = f.wait_report("violation");
    ASSERT_TRUE(violation);
    EXPECT_EQ((*violation)["violation"], "script-src-elem");
    EXPECT_FALSE(f.reports->find("unlisted"));
}
