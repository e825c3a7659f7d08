/*
 * Parses the registry build text and formats the Windows version line, taking the major version
 * from the build number instead of the registry value when the build is 22000 or later.
 */
#include "platform/windows/windows_version.h"

namespace koru::platform::windows {

std::uint32_t build_number(std::string_view build) {
    if (!build.empty() && build.front() == '+') build.remove_prefix(1);
    if (build.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : build) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // This check runs after every digit, so the 64-bit value never overflows; "4294967296"
        // yields 0.
        if (value > 0xFFFF'FFFFull) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::string windows_version_text(std::string_view build, std::optional<std::uint32_t> registry_major) {
    // For example, "22631" gives 11 whatever the registry says, while "19045" with a registry
    // value of 10 gives 10.
    const std::uint32_t major = build_number(build) >= 22000 ? 11 : registry_major.value_or(0);
    const std::string b(build);
    return "Windows " + std::to_string(major) + " (" + b + ") (kernel " + b + ")";
}

}  // namespace koru::platform::windows
