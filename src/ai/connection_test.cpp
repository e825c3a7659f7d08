/*
 * Runs the fixed sample through format_text, as a dictation would be formatted.
 */
#include "ai/connection_test.h"

#include "ai/format.h"

namespace koru {

Result<std::string> test_connection(const AiSettings& ai) { return format_text(kConnectionTestSample, ai); }

}  // namespace koru
