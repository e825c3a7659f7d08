// UTF-8 <-> UTF-16 for the wide-character Win32 calls of the Windows backends, and the
// text of a Win32 error code in the product's form ("message (os error N)").
// Any thread; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace koru::platform::windows {

// UTF-16 of `utf8`; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-8 of `utf16`; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's message for the Win32 error `code` (GetLastError), without its
// trailing line break, followed by " (os error N)".
std::string win32_error_text(std::uint32_t code);

// win32_error_text(GetLastError()).
std::string last_error_text();

}  // namespace koru::platform::windows
