// Strict UTF-8 <-> UTF-16 conversion for the Win32 backends, where bad input must be
// refused rather than repaired (the clipboard's text). The repairing forms are in
// wide_text.h. Any thread; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace koru::platform {

// nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> utf8_to_wide(std::string_view text);

// nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);

}  // namespace koru::platform
