// Clipboard: the system clipboard as Unicode text, for typing a result into another
// program (put the text there, send the paste keystroke, put the earlier text back).
// Some desktops have a primary selection beside the clipboard (X11's PRIMARY, which
// terminals paste on Shift+Insert); set_text fills it too, and a restore gives the
// clipboard and the primary selection each its own earlier text back.
// The earlier texts are read within bounds (ClipboardReadLimits): another program
// hands its text over at its own pace and size, and must not hold a take.
// Called from the dictation and correction workers (through inject_text); thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace koru {

// How much of another program's text one read takes, and how long it waits for it.
struct ClipboardReadLimits {
    std::size_t max_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds time{1000};
};

// What a bounded read found: the text, or why there is none. NoText is an empty
// clipboard, one without text, or one that cannot be reached; TooLarge a text of more
// than max_bytes; TooSlow one that its owner had not handed over whole in time.
struct ClipboardRead {
    enum class Outcome { Text, NoText, TooLarge, TooSlow };
    Outcome outcome = Outcome::NoText;
    std::string text;   // with Text
    std::string error;  // otherwise, for a log
};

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

    // read_text and read_primary_text within `limits`. Where reading waits on no other
    // program (and by default) they are the plain reads.
    virtual ClipboardRead read_text_within(const ClipboardReadLimits& limits) {
        (void)limits;
        Result<std::string> text = read_text();
        if (!text) return {ClipboardRead::Outcome::NoText, {}, text.error()};
        return {ClipboardRead::Outcome::Text, std::move(text.value()), {}};
    }
    virtual ClipboardRead read_primary_text_within(const ClipboardReadLimits& limits) {
        (void)limits;
        std::optional<std::string> text = read_primary_text();
        if (!text) return {};
        return {ClipboardRead::Outcome::Text, std::move(*text), {}};
    }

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
