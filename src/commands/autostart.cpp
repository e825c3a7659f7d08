#include "commands/autostart.h"

#include <string>

#include "util/log.h"
#include "util/recent_events.h"

namespace koru {

void apply_autostart(platform::LoginStart& login_start, bool wanted) {
    Result<bool> current = login_start.is_enabled();
    if (!current) {
        // Unknown state: make the change anyway, so the registration ends up as wanted.
        log_error("autostart", "状態を取得できません: " + current.error());
    } else if (*current == wanted) {
        return;
    }

    Status changed = wanted ? login_start.enable() : login_start.disable();
    if (changed) {
        log_info("autostart", wanted ? "登録しました" : "解除しました");
        return;
    }
    log_error("autostart", "変更に失敗: " + changed.error());
    push_recent_event("autostart: 変更に失敗 " + changed.error());
}

}  // namespace koru
