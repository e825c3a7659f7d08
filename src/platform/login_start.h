// LoginStart: the desktop's own record of the programs it starts when the user logs in,
// as it concerns this program. Queried and changed only through apply_autostart, on the
// main thread (set-up step and the settings update); the registration outlives the
// process. Each operation may fail with a text that is shown in the log.
#pragma once

#include "util/result.h"

namespace koru::platform {

class LoginStart {
public:
    virtual ~LoginStart() = default;

    // Whether the program is registered to start at login.
    virtual Result<bool> is_enabled() = 0;

    // Registers the program, with its launch argument for a start at login.
    virtual Status enable() = 0;

    // Removes the registration; succeeds when there is none.
    virtual Status disable() = 0;
};

// The login start of this OS for the running program with the argument "--autostart".
LoginStart& system_login_start();

}  // namespace koru::platform
