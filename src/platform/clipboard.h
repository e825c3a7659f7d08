// Clipboard: the system clipboard as Unicode text, for typing a result into another
// program (put the text there, send the paste keystroke, put the earlier text back).
// Called from the dictation and correction workers (through inject_text); thread-safe.
#pragma once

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
    // programs until something else is put on the clipboard.
    virtual Status set_text(std::string_view text) = 0;
};

namespace platform {

// The clipboard of this desktop session, one per process.
Clipboard& system_clipboard();

}  // namespace platform
}  // namespace koru
