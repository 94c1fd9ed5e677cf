// Build step: joins each script with the modules it imports, compresses the page files with
// Brotli, lists the script hash sources each page's policy carries, turns the default window
// icon into raw RGBA, and writes it all as C++.
//   embed-pages OUT.cpp ICON.png UI_DIR WEBSITE_URL NAME...
// A NAME whose file does not exist (yet) is left out of the table. In the HTML pages
// WEBSITE_URL, the build's https address of the maker's web site, takes the place of
// kWebsitePlaceholder, before their inline scripts are hashed.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/csp.hpp"
#include "shell/script_bundle.hpp"

namespace {

struct Page {
    std::string name;
    std::string bytes;
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string brotli(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::fprintf(stderr, "embed-pages: brotli failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

void write_bytes(std::ostream& out, const std::string& name, const unsigned char* data,
                 std::size_t size) {
    out << "alignas(16) const unsigned char " << name << "[" << (size ? size : 1) << "] = {";
    for (std::size_t i = 0; i < size; ++i)
        out << (i % 24 ? "" : "\n") << unsigned(data[i]) << ',';
    out << "};\n";
}

constexpr std::string_view kWebsitePlaceholder = "__VELMORANDI_WEBSITE_URL__";

// An https address that goes into an HTML attribute as it is (CMake checks it more closely).
bool plain_https_address(std::string_view url) {
    if (!url.starts_with("https://") || url.size() == 8) return false;
    return url.find_first_of("\"'<>&\\ \t\r\n") == std::string_view::npos;
}

void put_website(std::string& html, std::string_view url) {
    for (auto at = html.find(kWebsitePlaceholder); at != std::string::npos;
         at = html.find(kWebsitePlaceholder, at + url.size()))
        html.replace(at, kWebsitePlaceholder.size(), url);
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: embed-pages OUT.cpp ICON.png UI_DIR WEBSITE_URL NAME...\n");
        return 2;
    }
    const std::filesystem::path out_path = argv[1], icon_path = argv[2], ui_dir = argv[3];
    const std::string website = argv[4];
    if (!plain_https_address(website)) {
        std::fprintf(stderr, "embed-pages: WEBSITE_URL '%s' is not a plain https address\n",
                     website.c_str());
        return 2;
    }

    const vl::shell::ModuleReader read_module =
        [&ui_dir](std::string_view name) -> std::optional<std::string> {
        const auto path = ui_dir / name;
        if (!std::filesystem::is_regular_file(path)) return std::nullopt;
        return read_all(path);
    };
    std::vector<Page> pages;
    for (int i = 5; i < argc; ++i) {
        const std::string name = argv[i];
        if (!std::filesystem::is_regular_file(ui_dir / name)) continue;
        if (!name.ends_with(".js")) {
            std::string bytes = read_all(ui_dir / name);
            if (name.ends_with(".html")) put_website(bytes, website);
            pages.push_back({name, std::move(bytes)});
            continue;
        }
        auto script = vl::shell::bundle_module(name, read_module);
        if (!script) {
            std::fprintf(stderr, "embed-pages: %s\n", script.error().c_str());
            return 1;
        }
        pages.push_back({name, std::move(*script)});
    }

    // Every page lists the hashes of all script files as served, app.js and can-monitor.js first;
    // HTML pages add their own inline scripts.
    std::string shared_sources;
    std::vector<const Page*> scripts;
    for (const auto& page : pages)
        if (page.name.ends_with(".js")) scripts.push_back(&page);
    auto rank = [](const Page* page) {
        return page->name == "app.js" ? 0 : page->name == "can-monitor.js" ? 1 : 2;
    };
    std::ranges::stable_sort(scripts, {}, rank);
    for (const Page* script : scripts)
        shared_sources += vl::shell::sha256_hash_source(script->bytes) + " ";

    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path.c_str(), &error);
    if (!icon) {
        std::fprintf(stderr, "embed-pages: %s\n", error->message);
        return 1;
    }
    if (gdk_pixbuf_get_width(icon) != 256 || gdk_pixbuf_get_height(icon) != 256 ||
        !gdk_pixbuf_get_has_alpha(icon) || gdk_pixbuf_get_n_channels(icon) != 4 ||
        gdk_pixbuf_get_bits_per_sample(icon) != 8) {
        std::fprintf(stderr, "embed-pages: the window icon must be 256 x 256 RGBA\n");
        return 1;
    }
    std::string rgba;
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const unsigned char* pixels = gdk_pixbuf_read_pixels(icon);
    for (int row = 0; row < 256; ++row)
        rgba.append(reinterpret_cast<const char*>(pixels + row * stride), 256 * 4);
    g_object_unref(icon);

    std::ostringstream out;
    out << "// Generated by embed-pages at build time; do not edit.\n"
           "#include \"app/embedded.hpp\"\n\nnamespace vl::app {\nnamespace {\n\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string packed = brotli(pages[i].bytes);
        write_bytes(out, "kPage" + std::to_string(i),
                    reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
        out << "constexpr std::size_t kPage" << i << "Size = " << packed.size() << ";\n";
    }
    write_bytes(out, "kIcon", reinterpret_cast<const unsigned char*>(rgba.data()), rgba.size());
    out << "\nconst shell::PageAsset kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string sources = shared_sources;
        if (pages[i].name.ends_with(".html"))
            for (auto text : vl::shell::inline_script_texts(pages[i].bytes))
                sources += vl::shell::sha256_hash_source(text) + " ";
        if (!sources.empty()) sources.pop_back();
        out << "    {" << cpp_string("/" + pages[i].name) << ", {kPage" << i << ", kPage" << i
            << "Size}, " << cpp_string(sources) << "},\n";
    }
    if (pages.empty()) out << "    {\"\", {}, \"\"},\n";
    out << "};\n\n}  // namespace\n\n"
           "std::span<const shell::PageAsset> embedded_pages() {\n"
        << "    return std::span<const shell::PageAsset>(kPages, " << pages.size() << ");\n}\n\n"
        << "std::span<const unsigned char> default_window_icon_rgba() {\n"
           "    return std::span<const unsigned char>(kIcon, sizeof kIcon);\n}\n\n"
           "}  // namespace vl::app\n";

    const std::string text = out.str();
    if (read_all(out_path) != text) {  // unchanged output keeps the object file
        std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) return 1;
    }
    return 0;
}
