#pragma once
// The program's pages from ui/ as the build joins them, for tests in the real web view, and
// the window the shell made of one of them.
#include <gtk/gtk.h>

#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "shell/script_bundle.hpp"
#include "shell_fixture.hpp"

namespace vl::test {

inline std::optional<std::string> read_ui(std::string_view name) {
    std::ifstream in(std::string(VL_SOURCE_DIR) + "/ui/" + std::string(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts a script tag for `src` before the end of the page's body; false when it has none.
inline bool add_script_before_body_end(std::string& html, std::string_view src) {
    const auto end = html.rfind("</body>");
    if (end == std::string::npos) return false;
    html.insert(end, "<script src=\"" + std::string(src) + "\"></script>\n");
    return true;
}

// The page `html_name` with its script `script_name` bundled as the build bundles it, the
// stylesheet, and `probe` as probe.js, run after the page's own script.
inline std::expected<TestPages, std::string> ui_pages_with_probe(const std::string& html_name,
                                                                 const std::string& script_name,
                                                                 std::string probe) {
    auto html = read_ui(html_name);
    auto script = shell::bundle_module(script_name, read_ui);
    auto css = read_ui("styles.css");
    if (!html || !css) return std::unexpected("missing " + html_name + " or styles.css");
    if (!script) return std::unexpected(script.error());
    if (!add_script_before_body_end(*html, "probe.js"))
        return std::unexpected(html_name + " has no body end");
    TestPages pages;
    pages.add("/" + html_name, *html);
    pages.add("/" + script_name, *script);
    pages.add("/styles.css", *css);
    pages.add("/probe.js", std::move(probe));
    return pages;
}

inline GtkWindow* toplevel_titled(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

}  // namespace vl::test
