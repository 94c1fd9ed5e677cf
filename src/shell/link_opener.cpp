/*
 * Decides which link addresses pages may ask to open and opens allowed ones through the platform's
 * URI opener. Also carries the page script that turns clicks on target "_blank" links into open
 * requests posted to the native side.
 */
#include "shell/link_opener.hpp"

#include <gio/gio.h>

#include <array>

#include "platform/open_uri.hpp"

namespace vl::shell {
namespace {

// Word characters here are underscore, letters and digits, combining marks and connector
// punctuation.
bool is_word_char(gunichar c) {
    if (c == '_') return true;
    if (g_unichar_isalnum(c) || g_unichar_ismark(c)) return true;
    return g_unichar_type(c) == G_UNICODE_CONNECT_PUNCTUATION;
}

}  // namespace

bool link_open_allowed(std::string_view url) {
    constexpr std::array<std::string_view, 4> prefixes = {"mailto:", "tel:", "http://", "https://"};
    for (auto prefix : prefixes) {
        if (!url.starts_with(prefix)) continue;
        std::string rest(url.substr(prefix.size()));
        const char* end = nullptr;
        // Invalid UTF-8 is cut at its first bad byte, so only the valid prefix is checked, and a
        // prefix followed only by bad bytes is refused.
        if (!g_utf8_validate(rest.c_str(), static_cast<gssize>(rest.size()), &end)) {
            rest.resize(static_cast<std::size_t>(end - rest.c_str()));
        }
        if (rest.empty()) return false;
        const gunichar first = g_utf8_get_char(rest.c_str());
        if (!is_word_char(first)) return false;
        const char* next = g_utf8_next_char(rest.c_str());
        // The one more character may be any but a line feed (or bytes that are not UTF-8).
        if (static_cast<std::size_t>(next - rest.c_str()) < rest.size() && *next != '\n')
            return true;
        return false;
    }
    return false;
}

std::expected<void, std::string> open_with_default_handler(std::string_view url) {
    if (auto opened = platform::open_uri(url); !opened)
        return std::unexpected("Failed to open URL: " + opened.error());
    return {};
}

// The script ignores clicks already cancelled and walks from the target up to the nearest anchor.
// It cancels navigation only when it posts an open request, and a failed post is swallowed.
const char* const kLinkClickScript = R"JS((() => {
  const post = (msg) => window.webkit.messageHandlers.velmorandi.postMessage(
    JSON.stringify(Object.assign(msg, { origin: self.origin })));
  const onClick = (event) => {
    // A click the page has already handled (and cancelled) is the page's: one click, one open.
    if (event.defaultPrevented) return;
    let el = event.target;
    while (el && !(el.localName === 'a')) el = el.parentElement;
    if (!el) return;
    const href = typeof el.href === 'string' ? el.href : el.getAttribute('href') || '';
    if (href === '' || el.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    event.preventDefault();
    post({ kind: 'open', url: href }).catch(() => {});
  };
  const install = () => document.body && document.body.addEventListener('click', onClick);
  if (document.readyState === 'interactive' || document.readyState === 'complete') install();
  else document.addEventListener('DOMContentLoaded', install);
})();)JS";

}  // namespace vl::shell
