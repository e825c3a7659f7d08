// The bodies of the small utility commands: the version, the platform warning, whether
// the stored key is plain text, opening a web link in the user's browser, and the
// privacy-settings request. Main thread; no shared state.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace koru {

// The product version, as the update box shows it.
std::string app_version_body();

// Nothing to warn about on this platform: the main window shows no warning bar.
std::string platform_warning_body();

// The API key is never stored in plain text.
bool secret_is_plaintext_body();

// Hands an "https://" link to the desktop's opener ("xdg-open", the URL as its one
// argument, never through a shell) without waiting for it. Errors:
// "開けないURLです: {url}" (nothing is started), "ブラウザを開けません: {cause}".
Status open_url_body(std::string_view url);

// The desktop needs no permission for key listening here (X11 delivers every key event
// to the listener), so there is no settings page to open: does nothing.
void open_privacy_settings_body(std::string_view which);

}  // namespace koru
