// The processor's brand text as the CPU itself reports it (CPUID leaves 0x80000002 to
// 0x80000004), for the diagnostics of every system's backend. Any thread.
#pragma once

#include <string>

namespace koru::platform {

// The brand text without its trailing NULs; empty when the processor reports none or
// the bytes are not valid UTF-8.
std::string cpu_brand_text();

}  // namespace koru::platform
