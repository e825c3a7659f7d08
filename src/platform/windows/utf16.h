// UTF-8 <-> UTF-16 conversion for the Win32 backends (the W functions speak UTF-16).
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace koru::platform {

// nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> utf8_to_wide(std::string_view text);

// nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);

// Never fails: unpaired surrogates become U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);

}  // namespace koru::platform
