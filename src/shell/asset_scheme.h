// The "koru:" URI scheme that every web view of the shell shows its pages from: the
// embedded web UI served under koru://localhost/, and the navigation rule that keeps
// the pages on it. Registered and consulted by the GTK shell on the main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace koru::shell {

inline constexpr const char* kScheme = "koru";
inline constexpr const char* kOrigin = "koru://localhost";

// True when `uri` is a page of our own scheme.
bool on_our_scheme(const char* uri);

// Answers one request of the scheme with the asset of `assets` (the context's
// EmbeddedAssets), or 404.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer assets);

// Pages stay on our scheme: every other navigation (a link, a dropped file, a
// script changing the location) and every new window is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

}  // namespace koru::shell
