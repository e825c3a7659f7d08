/*
 * Both bodies work on the record behind the settings lock. The getter copies the record out. The
 * updater saves the new record, applies it and swaps it in, and then announces it after the lock
 * is released.
 */
#include "commands/settings_commands.h"

#include "config/settings_file.h"
#include "hotkey/hotkey_keys.h"
#include "commands/autostart.h"

namespace koru {

Result<Settings> get_settings_body(Guarded<Settings>& settings) {
    auto guard = settings.lock();
    // A poisoned lock answers the shared failure text rather than a copy of a record that may be
    // half written.
    if (guard.poisoned()) return Err(kSettingsLockFailed);
    return *guard;
}

Status update_settings_body(AppHandle& app, Guarded<Settings>& settings, const Settings& incoming,
                            bool keep_unopened_key, platform::LoginStart& login_start) {
    Settings record = incoming;
    {
        auto guard = settings.lock();
        if (guard.poisoned()) return Err(kSettingsLockFailed);
        // Only the stored text the core holds is ever kept, and only while no key is given.
        record.ai.unopened_key =
            keep_unopened_key && record.ai.api_key.empty() ? guard->ai.unopened_key : std::string();
        // A failed save returns before autostart, the hotkeys or the record in memory are touched,
        // so the old settings stay in force.
        if (Status saved = save_settings(record); !saved) return saved;
        apply_autostart(login_start, record.launch_at_login);
        apply_hotkey_settings(record);
        *guard = record;
    }
    (void)emit_settings_changed(app, std::move(record));
    return {};
}

}  // namespace koru
