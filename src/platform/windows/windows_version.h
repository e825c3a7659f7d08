// The diagnostics' operating-system text for Windows, from the two registry values
// of the version key: "Windows <major> (<build>) (kernel <build>)". Windows 11 still
// reports major version 10, so a build number of 22000 or more means 11.
// Pure; any thread. Called by read_system() with what it read from the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru::platform::windows {

// `build` is the text of "CurrentBuildNumber" (empty when unread); `registry_major` the
// DWORD "CurrentMajorVersionNumber" (nullopt when unread, counted as 0).
std::string windows_version_text(std::string_view build, std::optional<std::uint32_t> registry_major);

// The build text as a number: an optional "+" and one or more ASCII digits, within the
// unsigned 32-bit range; anything else is 0.
std::uint32_t build_number(std::string_view build);

}  // namespace koru::platform::windows
