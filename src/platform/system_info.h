// Readings of the machine for the diagnostics record: the operating system's name and
// version, the processor's brand string, the logical processor count and the installed
// memory. Each call reads afresh; a reading that fails gives its empty/zero fallback.
// Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace koru::platform {

struct SystemReadings {
    std::string os;             // e.g. "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"
    std::string cpu_brand;      // the processor's brand string as it reports it; empty when unknown
    unsigned logical_processors = 0;
    std::uint64_t total_memory_bytes = 0;
};

SystemReadings read_system();

}  // namespace koru::platform
