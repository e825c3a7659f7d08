// The bodies of "get_settings" and "update_settings". Run on the main thread by the
// command table. The settings lock is held from the save of the file until the record
// in memory has been replaced, so a save never overlaps the saves that workers make
// under that lock, and the file and the record always agree.
#pragma once

#include "config/settings.h"
#include "platform/app_handle.h"
#include "platform/login_start.h"
#include "util/guarded.h"
#include "util/result.h"

namespace koru {

// Answered when an earlier holder of the settings lock failed while holding it.
inline constexpr const char* kSettingsLockFailed = "設定ロック失敗";

// A copy of the current record.
Result<Settings> get_settings_body(Guarded<Settings>& settings);

// Saves `incoming`, brings the login start in line, applies the hotkeys, replaces the
// record and announces "settings-changed". A stored key that could not be opened
// (AiSettings::unopened_key) stays, written back as it was read, when
// `keep_unopened_key` is set and `incoming` gives no key; a key given replaces it, and
// without the flag it is dropped (the user cleared it). A failed save answers its text
// and changes nothing; a failed login-start change or announcement does not change the
// answer.
Status update_settings_body(AppHandle& app, Guarded<Settings>& settings, const Settings& incoming,
                            bool keep_unopened_key, platform::LoginStart& login_start);

}  // namespace koru
