// Win32Clipboard: the clipboard of a Windows session as CF_UNICODETEXT. The text is
// handed to the system in a global memory block, so it stays on the clipboard after
// this process lets go of it. Another program may hold the clipboard open for a
// moment (clipboard managers open it after every change): opening is retried for a
// short while before it counts as held by another party.
// Any thread; one instance serves the whole process (system_clipboard()).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clipboard.h"

namespace koru::platform {

// How long opening the clipboard is retried, and the pause between two tries.
inline constexpr std::chrono::milliseconds kClipboardOpenPatience{250};
inline constexpr std::chrono::milliseconds kClipboardOpenRetry{10};

class Win32Clipboard final : public Clipboard {
public:
    Result<std::string> read_text() override;
    Status set_text(std::string_view text) override;

private:
    std::mutex mutex_;  // our own threads take turns instead of failing each other
};

}  // namespace koru::platform
