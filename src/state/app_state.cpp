/*
 * Builds the start-up state; each handle points at its own new object, with the settings moved in.
 */
#include "state/app_state.h"

#include <utility>

namespace koru {

AppState make_app_state(Settings settings) {
    AppState state;
    state.settings = std::make_shared<Guarded<Settings>>(std::move(settings));
    state.recorder = std::make_shared<RecorderState>();
    state.last_text = std::make_shared<Guarded<std::string>>();
    return state;
}

}  // namespace koru
