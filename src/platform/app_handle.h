// AppHandle: what the core needs of the desktop shell. The shell implements it;
// tests use a recording fake (tests/support/recording_app_handle.h).
// Every method may be called from any thread and never blocks: emitting an event and
// showing the HUD are posted to the main loop and return at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace koru {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends `event` to every window of the UI and to in-process listeners.
    // `payload_json` is the payload as JSON text ("true", "\"認識中…\"", "{...}").
    // A failure is reported to the caller; every sender in the product ignores it.
    virtual Status emit(std::string_view event, std::string payload_json) = 0;

    // Runs `task` on the main thread later; false when it could not be posted.
    virtual bool post_to_main(std::function<void()> task) = 0;

    // Asks the main thread to place and show the HUD window; returns at once.
    virtual void show_hud() = 0;
};

}  // namespace koru
