/*
 * Converts text between UTF-8 and UTF-16 using the two-pass Win32 pattern: the first call only
 * counts the units needed, and the second call fills a buffer of exactly that size. It also turns
 * a Win32 error code into a single line of text ending in " (os error N)". The functions keep no
 * state.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace koru::platform::windows {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // A conversion failure also yields an empty string, which callers cannot tell apart from empty
    // input.
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string win32_error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // FormatMessageW allocates the buffer itself, and `n` counts characters without the
    // terminating NUL; the buffer is released with LocalFree in every case.
    std::wstring message = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) LocalFree(buffer);
    // Trailing CR, LF, spaces and full stops are stripped so the code can follow directly: "The
    // system cannot find the file specified.\r\n" with code 2 gives "The system cannot find the
    // file specified (os error 2)".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    if (message.empty()) message = L"Windows error";
    return narrow(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return win32_error_text(GetLastError()); }

}  // namespace koru::platform::windows
