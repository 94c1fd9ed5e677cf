/*
 * Serves the program's own pages under the app scheme from the page table embedded in the program.
 * serve_page refuses any address not on kOrigin, looks the path up in the Context's table, unpacks
 * the Brotli asset and answers it with its Content-Type. For an HTML page it also sends a
 * Content-Security-Policy built from the base policy, the page's script hashes and the style nonce
 * written into the body. register_app_origin installs that handler with the Context as its data,
 * marks the scheme secure, and lets the app origin show notifications once WebKit asks for the
 * starting permissions.
 */
#include "shell/page_scheme.hpp"

#include <libsoup/soup.h>

#include <expected>
#include <optional>

#include "shell/csp.hpp"

namespace vl::shell {
namespace {

// Must be the scheme part of kOrigin, or is_app_page would refuse every request this handler
// receives.
constexpr const char* kScheme = "app";

// Every failure is reported as not-found, a corrupt asset included; the message reads "path: why",
// with an empty path when WebKit gave none.
void fail_request(WebKitURISchemeRequest* request, const char* path, const std::string& why) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path ? path : "", why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// `data` is the Context handed over at registration; it is only read here.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const Context*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset = is_app_page(uri) && path ? context.pages.find(path) : nullptr;
    std::expected<std::string, std::string> body =
        asset ? decompress_asset(*asset) : std::unexpected(std::string("not found"));
    // Returning the void call ends the request here; nothing below runs on a missing or corrupt
    // asset.
    if (!body) return fail_request(request, path, body.error());

    // The type goes into the headers too: with nosniff, a type set only on the response
    // makes scripts refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string mime(mime_type_for(asset->path));
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    if (is_html(asset->path)) {
        // The nonce is written into the body before its size is taken below, so the served length
        // counts the filled text.
        const std::optional<std::string> nonce = fill_style_nonce(*body);
        const std::string policy =
            content_security_policy(context.base_policy, asset->script_sources, nonce);
        soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    }
    // The body is a local string that is gone when this returns, so the stream gets its own copy,
    // which g_free releases when the stream is done.
    const gsize size = body->size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body->data(), size),
                                                               static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The references created here are dropped only after the request has been finished with the
    // response.
    g_object_unref(response);
    g_object_unref(stream);
}

void grant_notifications(WebKitWebContext* web, gpointer) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri("app://localhost/");
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(web, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
}

}  // namespace

std::string page_uri(std::string_view url) {
    while (url.starts_with('/'))
        url.remove_prefix(1);
    return std::string(kOrigin) + "/" + std::string(url);
}

bool is_app_page(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

// GLib user data is not const, hence the cast; with no destroy notify, the Context must outlive
// the web context.
void register_app_origin(WebKitWebContext* web, const Context& context) {
    webkit_web_context_register_uri_scheme(web, kScheme, serve_page, const_cast<Context*>(&context),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    g_signal_connect(web, "initialize-notification-permissions", G_CALLBACK(grant_notifications),
                     nullptr);
}

}  // namespace vl::shell
