/*
 * The lock is held only while the AI section is copied, so the connection test runs on the copy
 * without holding the settings.
 */
#include "commands/ai_test.h"

#include "ai/connection_test.h"

namespace koru {

Result<std::string> ai_test_body(Guarded<Settings>& settings) {
    AiSettings ai;
    {
        auto guard = settings.lock();
        if (guard.poisoned()) return Err("設定ロック失敗");
        ai = guard->ai;
    }
    return test_connection(ai);
}

}  // namespace koru
