#pragma once
// The built-in configuration of the application shell. The program reads no configuration
// file: these values, the embedded pages and the window icon are all it knows about itself.
#include <array>
#include <string_view>

#include "build_config.hpp"
#include "page_files.hpp"  // kPageFiles, written from the build's page list

namespace vl::config {

// Identity.
inline constexpr std::string_view kProductName = "Velmorandi Link";
// The version and the self-update settings live in one generated source file, so building
// another version or another update key relinks the program instead of recompiling it.
extern const std::string_view kVersion;
inline constexpr std::string_view kAppIdentifier = build::kAppIdentifier;
inline constexpr std::string_view kPackageName = "velmorandi-link";
inline constexpr std::string_view kCompanyName = build::kCompanyName;

// The one window created at start. It stays hidden until the main page asks to be shown.
struct MainWindow {
    static constexpr std::string_view label = "main";
    static constexpr std::string_view page = "index.html";
    static constexpr int width = 380;
    static constexpr int height = 340;
    static constexpr int min_width = 300;
    static constexpr int min_height = 280;
    static constexpr bool centred = true;
    static constexpr bool resizable = true;
    static constexpr bool visible = false;
    static constexpr bool decorations = false;
    static constexpr std::string_view background = "#060606";
};

// Content security policy; the shell adds the page's script hashes and, where the page has
// the style-nonce placeholder, a fresh nonce.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The windows whose pages may use the shell's own operations (the fourteen commands are open
// to every page).
inline constexpr std::array<std::string_view, 4> kPermittedLabels = {
    "main", "options", "can-monitor-8080", "can-monitor-8081"};

// Link opening: enabled, with the service's standard rule (see shell/link_opener.hpp).
inline constexpr bool kLinkOpenerEnabled = true;

// Self-update: the only endpoint and the minisign public key of the maker.
extern const std::string_view kUpdateManifestUrl;
extern const std::string_view kUpdatePublicKey;

// The default window icon compiled in from icons/256x256.png.
inline constexpr int kDefaultIconSize = 256;

}  // namespace vl::config
