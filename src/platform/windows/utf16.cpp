/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page functions, refusing invalid input
 * instead of substituting characters. Each direction first asks for the output length, then
 * converts into a buffer of exactly that size.
 */
#include "platform/windows/utf16.h"

#include <windows.h>

#include <climits>

namespace koru::platform {

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
    // Empty input is answered up front because the conversion functions report zero for it, which
    // would read as failure.
    if (text.empty()) return std::wstring();
    // The functions take the length as an int, so longer input is refused rather than cut short.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int in = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, out.data(), n) != n) return std::nullopt;
    return out;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int in = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, out.data(), n, nullptr, nullptr) != n) return std::nullopt;
    return out;
}

}  // namespace koru::platform
