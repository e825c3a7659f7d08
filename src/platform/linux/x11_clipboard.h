// X11Clipboard: the clipboard of an X11 session. Putting a text there makes this
// process the owner of the CLIPBOARD selection, and of PRIMARY as well (several
// terminals paste PRIMARY on Shift+Insert); a thread of its own ("koru-clipboard",
// with its own XCB connection) then hands each selection's text to every program that
// asks, until another program takes that selection over. A restore gives each
// selection its own text back: CLIPBOARD alone, then PRIMARY (or lets go of PRIMARY
// when it held no text). Reading asks the current owner of CLIPBOARD (or PRIMARY) for
// its text, on a connection and window of its own for each read, and takes no more
// than the read's limits: a text larger than their size, or not handed over whole by
// their time, is given up at once (the owner's later pieces go to a window that is
// gone), and so is one whose declared size is larger. The plain reads use the default
// limits.
// Any thread; one instance serves the whole process (system_clipboard()).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"

namespace koru::platform {

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard();
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    Result<std::string> read_text() override;
    Status set_text(std::string_view text) override;
    Status restore_text(std::string_view text) override;
    std::optional<std::string> read_primary_text() override;
    Status restore_primary_text(const std::optional<std::string>& text) override;
    ClipboardRead read_text_within(const ClipboardReadLimits& limits) override;
    ClipboardRead read_primary_text_within(const ClipboardReadLimits& limits) override;

    struct State;

private:
    ClipboardRead read_selection(bool primary, const ClipboardReadLimits& limits);

    std::shared_ptr<State> state_;
};

// Texts above this size are handed over in pieces (the X INCR protocol).
inline constexpr std::size_t kClipboardIncrThreshold = 256 * 1024;

}  // namespace koru::platform
