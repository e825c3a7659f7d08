// Typing a finished text into the focused program: the text goes onto the clipboard,
// then the paste keystroke of the program's kind is sent (Ctrl+V, or Shift+Insert for
// terminal programs), optionally Enter, and optionally the earlier clipboard text is
// put back (and the primary selection's own, on a desktop that has one); those are read
// within bounds of size and time, so that a program holding a huge or never-ending
// selection cannot hold the take. Called by the dictation and correction workers on
// their own threads; the key listener asks foreground_app_name on the hook thread when
// a take ends.
// Injections never interleave: each call holds one process-wide lock from start to end.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/foreground_app.h"
#include "platform/key_simulator.h"
#include "util/result.h"

namespace koru {

// Lower-case names of the programs that paste with Shift+Insert instead of Ctrl+V.
inline constexpr std::array<std::string_view, 14> TERMINAL_PROCESSES_WINDOWS = {
    "windowsterminal", "openconsole", "conhost", "cmd",      "powershell",
    "pwsh",            "wt",          "mintty",  "wsl",      "alacritty",
    "wezterm-gui",     "putty",       "conemu64", "tabby",
};
inline constexpr std::array<std::string_view, 14> TERMINAL_PROCESSES_LINUX = {
    "xterm",    "uxterm",     "gnome-terminal-server", "konsole", "xfce4-terminal",
    "mate-terminal", "tilix", "terminator",            "kitty",   "alacritty",
    "wezterm-gui", "urxvt",   "st",                    "foot",
};
// Each desktop's backend names its list through platform::terminal_program_names().

// True when `app_name` (as foreground_app_name gives it) is a terminal program: its
// ASCII letters lower-cased, it equals an entry of platform::terminal_program_names()
// exactly.
bool is_terminal_process(std::string_view app_name);

// The fixed waits of one injection, and the bounds of its save step.
struct InjectTimings {
    std::chrono::milliseconds after_set{30};          // clipboard set -> first keystroke
    std::chrono::milliseconds before_enter{120};      // paste -> Enter
    std::chrono::milliseconds before_restore{140};    // paste or Enter -> restore
    std::chrono::milliseconds restore_backoff{60};    // n-th failed restore -> wait n times this
    int restore_attempts = 10;
    // Saving the earlier texts: each read (the clipboard, then the primary selection)
    // within `selection_read`, both together within `save_step` on the clock `now`. A
    // text past a bound counts as not saved, with one log line.
    ClipboardReadLimits selection_read;
    std::chrono::milliseconds save_step{1500};
};

// What an injection works with. The system's services by default; tests pass fakes.
struct InjectServices {
    Clipboard* clipboard = nullptr;
    ForegroundApp* foreground = nullptr;
    std::function<std::unique_ptr<KeySimulator>()> new_key_simulator;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Sleeps until a moment of the steady clock; the 30 ms wait uses it when it is set
    // (the system's services), else `sleep` for what is left, rounded up to whole ms.
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
    // The clock the 30 ms wait and the save step are measured on; the steady clock when
    // unset.
    std::function<std::chrono::steady_clock::time_point()> now;
    InjectTimings timings;
};

// The services of this desktop session, with the real waits.
InjectServices system_inject_services();

// Types `text` into the focused program through `services`; see the file comment.
// An error text when the clipboard cannot be set or the paste keystroke fails.
Status inject_text_with(const InjectServices& services, std::string_view text,
                        bool restore_clipboard, bool auto_enter);

// The same with the system's services. Blocks for the waits (30 ms, and 120 ms more
// with Enter, 140 ms more with the restore).
Status inject_text(std::string_view text, bool restore_clipboard, bool auto_enter);

// The foreground program's name ("xterm"); empty when it cannot be determined.
std::string foreground_app_name();

// inject_text behind an interface, for callers that tests drive with a fake injector.
class TextInjector {
public:
    virtual ~TextInjector() = default;
    virtual Status inject_text(std::string_view text, bool restore_clipboard, bool auto_enter) = 0;
};

// The injector that types into this desktop session (calls inject_text).
TextInjector& system_text_injector();

}  // namespace koru
