// Clipboard: the system clipboard as Unicode text, for typing a result into another
// program (put the text there, send the paste keystroke, put the earlier text back).
// Some desktops have a primary selection beside the clipboard (X11's PRIMARY, which
// terminals paste on Shift+Insert); set_text fills it too, and a restore gives the
// clipboard and the primary selection each its own earlier text back.
// Called from the dictation and correction workers (through inject_text); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace koru {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8. A failure (with a text for the log) when the
    // clipboard holds no text, cannot be reached, or its owner does not answer.
    virtual Result<std::string> read_text() = 0;

    // Replaces the clipboard's content with `text`; the text stays available to other
    // programs until something else is put on the clipboard. Fills the primary
    // selection too, where there is one.
    virtual Status set_text(std::string_view text) = 0;

    // Puts `text` (what read_text gave before a set_text) back on the clipboard and
    // leaves the primary selection as it is.
    virtual Status restore_text(std::string_view text) { return set_text(text); }

    // The primary selection's text, taken before a set_text to be put back with
    // restore_primary_text; nothing when it holds no text (or none that its owner
    // hands over), and on a desktop without one.
    virtual std::optional<std::string> read_primary_text() { return std::nullopt; }

    // Gives the primary selection `text` back, or, with nothing, lets go of it when it
    // is still this program's, so that it holds nothing again as before the set_text.
    // Nothing to do on a desktop without one.
    virtual Status restore_primary_text(const std::optional<std::string>& text) {
        (void)text;
        return {};
    }
};

namespace platform {

// The clipboard of this desktop session, one per process.
Clipboard& system_clipboard();

}  // namespace platform
}  // namespace koru
