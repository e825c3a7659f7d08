// The JSON text of a string event payload ("transcription", "ai-error"). Engine
// output and service replies may hold bytes that are not UTF-8; they become U+FFFD
// instead of failing the emission. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace koru {

std::string json_string_payload(std::string_view text);

}  // namespace koru
