// Naming the calling thread for the system's tools (ps, gdb). Linux keeps at most
// 15 bytes of a name, so longer names are cut; a naming failure changes nothing else.
#pragma once

#include <string_view>

namespace koru::platform {

void set_current_thread_name(std::string_view name);

}  // namespace koru::platform
