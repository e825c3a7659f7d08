#include "commands/settings_commands.h"

#include "config/settings_file.h"
#include "hotkey/hotkey_keys.h"
#include "commands/autostart.h"

namespace koru {

Result<Settings> get_settings_body(Guarded<Settings>& settings) {
    auto guard = settings.lock();
    if (guard.poisoned()) return Err(kSettingsLockFailed);
    return *guard;
}

Status update_settings_body(AppHandle& app, Guarded<Settings>& settings, const Settings& incoming,
                            platform::LoginStart& login_start) {
    {
        auto guard = settings.lock();
        if (guard.poisoned()) return Err(kSettingsLockFailed);
        if (Status saved = save_settings(incoming); !saved) return saved;
        apply_autostart(login_start, incoming.launch_at_login);
        apply_hotkey_settings(incoming);
        *guard = incoming;
    }
    (void)emit_settings_changed(app, incoming);
    return {};
}

}  // namespace koru
