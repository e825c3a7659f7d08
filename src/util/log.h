// Log lines: "[area] text". Progress goes to standard output, failures to standard
// error; each line is written whole, so lines from several threads never interleave.
// Never log a command's arguments, an event payload, an HTTP header or an API key.
#pragma once

#include <string_view>

namespace koru {

void log_info(std::string_view area, std::string_view text);
void log_error(std::string_view area, std::string_view text);

}  // namespace koru
