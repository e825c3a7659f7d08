// Brings the login-start registration in line with the `launch_at_login` setting.
// Called on the main thread by the set-up step and by "update_settings" after each
// successful save. Reports only through log lines and the recent-events ring; the
// caller goes on whatever happens.
#pragma once

#include "platform/login_start.h"

namespace koru {

void apply_autostart(platform::LoginStart& login_start, bool wanted);

}  // namespace koru
