// A small program over the real shell for tests that need a process of their own: it shows
// one page that reads and writes local storage and prints what the page reports, one JSON
// line each.
#include <cstdio>
#include <cstdlib>

#include "../unit/shell/shell_fixture.hpp"

int main() {
    vl::test::TestPages pages;
    pages.add("/index.html",
              "<!DOCTYPE html><title>probe</title><script src=\"storage.js\"></script>");
    pages.add("/storage.js", R"JS(
      const before = localStorage.getItem('autoConnect');
      velmorandi.invoke('report', { before });
      localStorage.setItem('autoConnect', JSON.stringify([{ busid: '1-1', vid: 4660 }]));
      velmorandi.invoke('report', { written: true });
    )JS");
    vl::shell::Assembly assembly;
    assembly.commands = [](vl::shell::ShellHandle&, vl::shell::ManagedState&) {
        return [](vl::shell::CommandCall& call) {
            if (call.name != "report") return false;
            std::printf("%s\n", call.args_json.c_str());
            std::fflush(stdout);
            call.respond("null");
            return true;
        };
    };
    auto context = vl::test::test_context(pages);
    context.windows.push_back(vl::test::test_window("main", "index.html"));
    auto shell = vl::shell::Shell::build(std::move(assembly), std::move(context));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 1;
    }
    auto code = (*shell)->run();
    return code ? *code : 1;
}
