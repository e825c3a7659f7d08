/*
 * Serves the embedded web UI under the koru: scheme and keeps pages on it. on_scheme_request
 * answers each request from the EmbeddedAssets given as user data, or with a 404 text.
 * on_decide_policy refuses new windows and any navigation whose address fails on_our_scheme.
 */
#include "shell/asset_scheme.h"

#include <optional>
#include <string>
#include <string_view>

#include "shell/access_policy.h"
#include "shell/embedded_assets.h"
#include "shell/startup_trace.h"

namespace koru::shell {

// Stops the build if this scheme's origin and the access policy's origin ever differ.
static_assert(std::string_view(kOrigin) == kLocalOrigin);

// A null address counts as foreign.
bool on_our_scheme(const char* uri) { return uri != nullptr && is_embedded_page(uri); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    startup_trace("page-request");
    const std::optional<AssetContent> asset =
        static_cast<const EmbeddedAssets*>(assets)->get(path != nullptr ? path : "");
    if (!asset) {
        static const char kNotFound[] = "not found";
        // The static text outlives the stream, so no free function is needed. The length, 9,
        // leaves out the terminating NUL.
        GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    const gsize size = asset->body.size();
    // Copies the body, so the response no longer depends on the local asset, which ends with this
    // call.
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // Without explicit headers the page would see no Content-Type on its requests.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops this function's own references once the response has been handed over.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (!on_our_scheme(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves the decision to WebKit's default. That covers navigations to our own scheme and
    // every other decision type.
    return FALSE;
}

}  // namespace koru::shell
