#include "commands/utility_commands.h"

#include "config/app_config.h"
#include "platform/detached_process.h"

namespace koru {

std::string app_version_body() { return std::string(app_config::kVersion); }

std::string platform_warning_body() { return std::string(); }

bool secret_is_plaintext_body() { return false; }

Status open_url_body(std::string_view url) {
    // Only web links: no other scheme, no file path, no option-like text reaches the opener.
    if (url.size() < 8 || url.substr(0, 8) != "https://") return Err("開けないURLです: " + std::string(url));
    if (Status started = platform::open_web_link(std::string(url)); !started)
        return Err("ブラウザを開けません: " + started.error());
    return {};
}

void open_privacy_settings_body(std::string_view /*which*/) {}

}  // namespace koru
