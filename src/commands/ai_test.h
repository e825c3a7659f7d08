// The body of the "ai_test" command: copies the AI section of the current settings
// under the settings lock and runs the connection test on the copy, with the lock
// released. The command table runs it as a task on the shared task pool.
#pragma once

#include <string>

#include "config/settings.h"
#include "util/guarded.h"
#include "util/result.h"

namespace koru {

// The formatted sample text, or an error text; "設定ロック失敗" when the settings lock
// is poisoned (nothing is sent then), so the page's call is always answered.
Result<std::string> ai_test_body(Guarded<Settings>& settings);

}  // namespace koru
