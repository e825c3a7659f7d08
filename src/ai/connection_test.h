// The AI connection test: formats a fixed sample sentence (never anything the user
// said) with the given AI settings, exactly as a dictation would. Blocking; runs in a
// task-pool task of the "ai_test" command.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"
#include "util/result.h"

namespace koru {

inline constexpr std::string_view kConnectionTestSample = "きょうは えー てすとです";

// The formatted sample, or the error text of format_text unchanged.
Result<std::string> test_connection(const AiSettings& ai);

}  // namespace koru
