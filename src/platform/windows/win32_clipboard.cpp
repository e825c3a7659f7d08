#include "platform/windows/win32_clipboard.h"

#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/windows/utf16.h"

namespace koru::platform {
namespace {

const char* kHeldByAnother = "The native clipboard is not accessible due to being held by another party.";
const char* kNotPlaced = "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

// Opens the clipboard for this thread, retrying while another program holds it.
bool open_clipboard() {
    const auto give_up = std::chrono::steady_clock::now() + kClipboardOpenPatience;
    for (;;) {
        if (OpenClipboard(nullptr)) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(kClipboardOpenRetry);
    }
}

struct ClipboardCloser {
    ~ClipboardCloser() { CloseClipboard(); }
};

}  // namespace

Result<std::string> Win32Clipboard::read_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_clipboard()) return Err(kHeldByAnother);
    ClipboardCloser closer;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return Err("the clipboard holds no text");
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return Err("the clipboard's text cannot be read");
    const auto* chars = static_cast<const wchar_t*>(GlobalLock(data));
    if (chars == nullptr) return Err("the clipboard's text cannot be read");
    // The block may be larger than the text, and a careless owner may leave out the
    // final NUL: the text ends at the first NUL or at the end of the block.
    const std::size_t units = GlobalSize(data) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && chars[length] != L'\0') ++length;
    auto text = wide_to_utf8(std::wstring_view(chars, length));
    GlobalUnlock(data);
    if (!text) return Err("the clipboard's text is not valid UTF-16");
    return std::move(*text);
}

Status Win32Clipboard::set_text(std::string_view text) {
    const auto wide = utf8_to_wide(text);
    if (!wide) return Err(kNotPlaced);
    const std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return Err(kNotPlaced);
    void* target = GlobalLock(block);
    if (target == nullptr) {
        GlobalFree(block);
        return Err(kNotPlaced);
    }
    std::memcpy(target, wide->c_str(), bytes);
    GlobalUnlock(block);

    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_clipboard()) {
        GlobalFree(block);
        return Err(kHeldByAnother);
    }
    ClipboardCloser closer;
    if (!EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
        GlobalFree(block);
        return Err(kNotPlaced);
    }
    // The system owns the block now.
    return {};
}

Clipboard& system_clipboard() {
    static Win32Clipboard clipboard;
    return clipboard;
}

}  // namespace koru::platform
