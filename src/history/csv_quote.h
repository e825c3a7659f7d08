// One CSV field of the history export: the text in double quotes with every inner double
// quote doubled; commas and line breaks stay as they are. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace koru {

std::string csv_quote(std::string_view text);

}  // namespace koru
