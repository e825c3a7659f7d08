#include "inject/inject.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "util/log.h"
#include "util/road_trace.h"

namespace koru {
namespace {

// Two injections at once would mix their clipboard contents and keystrokes (one
// could paste the other's text, or restore over it), so a whole injection is one
// critical section.
std::mutex& injection_lock() {
    static std::mutex m;
    return m;
}

// Releases the modifiers the user may still hold (the hotkey, for one), so that the
// paste is not taken as Alt+Ctrl+V or similar. Failures change nothing.
void release_modifiers(KeySimulator& keys) {
    for (NamedKey k : {NamedKey::Alt, NamedKey::Control, NamedKey::Shift, NamedKey::LeftMeta}) {
        (void)keys.key(k, KeyAction::Release);
    }
}

Status send_paste(KeySimulator& keys, bool terminal) {
    if (terminal) {
        if (Status st = keys.key(NamedKey::Shift, KeyAction::Press); !st) return st;
        if (Status st = keys.key(NamedKey::Insert, KeyAction::Click); !st) return st;
        return keys.key(NamedKey::Shift, KeyAction::Release);
    }
    if (Status st = keys.key(NamedKey::Control, KeyAction::Press); !st) return st;
    if (Status st = keys.character(U'v', KeyAction::Click); !st) return st;
    return keys.key(NamedKey::Control, KeyAction::Release);
}

// What is left of a wait that ends at `due`, in whole milliseconds rounded up (so the
// wait is never cut short); zero once it has passed.
std::chrono::steady_clock::time_point clock_now(const InjectServices& s) {
    return s.now ? s.now() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds time_until(const InjectServices& s, std::chrono::steady_clock::time_point due) {
    const auto left = due - clock_now(s);
    if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// "8 MiB", or the bytes of a size that is not a whole number of MiB.
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} バイト", bytes);
}

void restore(const InjectServices& s, const std::string& saved) {
    std::string last_error;
    for (int attempt = 1; attempt <= s.timings.restore_attempts; ++attempt) {
        Status st = s.clipboard->restore_text(saved);
        if (st) return;
        last_error = st.error();
        s.sleep(s.timings.restore_backoff * attempt);
    }
    log_error("inject", fmt::format("クリップボードの復元に失敗しました（内容は挿入テキストのまま）: {}",
                                    last_error));
}

}  // namespace

bool is_terminal_process(std::string_view app_name) {
    std::string lowered(app_name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view entry : platform::terminal_program_names()) {
        if (lowered == entry) return true;
    }
    return false;
}

Status inject_text_with(const InjectServices& s, std::string_view text, bool restore_clipboard,
                        bool auto_enter) {
    std::lock_guard<std::mutex> whole_injection(injection_lock());
    road_mark("inject-lock");

    // The focused program is asked now, not when the take ended: the focus may have
    // moved meanwhile.
    const bool terminal = is_terminal_process(s.foreground->name());
    road_mark("terminal-tested");

    // Only the text is kept, up to its first NUL; a clipboard without text is simply
    // not restored. Another program hands its text over at its own pace: a text past
    // the size or time bound is not restored either, and one line says so.
    const auto save_due = clock_now(s) + s.timings.save_step;
    const auto save = [&](bool primary) -> std::optional<std::string> {
        ClipboardReadLimits limits = s.timings.selection_read;
        limits.time = std::min(limits.time, time_until(s, save_due));
        ClipboardRead old = primary ? s.clipboard->read_primary_text_within(limits)
                                    : s.clipboard->read_text_within(limits);
        if (old.outcome == ClipboardRead::Outcome::Text) {
            if (auto nul = old.text.find('\0'); nul != std::string::npos) old.text.resize(nul);
            return std::move(old.text);
        }
        if (old.outcome != ClipboardRead::Outcome::NoText) {
            log_error("inject", fmt::format("{}のテキストを保存しませんでした（{}）: 元には戻しません",
                                            primary ? "プライマリ選択" : "クリップボード",
                                            old.outcome == ClipboardRead::Outcome::TooLarge
                                                ? fmt::format("{} を超えています", size_text(limits.max_bytes))
                                                : fmt::format("{} ms 以内に受け取れませんでした",
                                                              limits.time.count())));
        }
        return std::nullopt;
    };
    std::optional<std::string> saved = save(false);
    // The primary selection, which set_text fills as well, gets its own text back (or
    // is left empty again); it is only read when it will be restored.
    std::optional<std::string> saved_primary;
    if (restore_clipboard) saved_primary = save(true);

    road_mark("clipboard-read");
    if (Status st = s.clipboard->set_text(text); !st) {
        return Err(fmt::format("clipboard set: {}", st.error()));
    }
    road_mark("clipboard-set");

    // The first keystroke goes out 30 ms after the clipboard was set. What the paste
    // needs is made ready inside that wait, not after it: the key simulator (its own
    // display connection) and the key for "v" on the current layout.
    const auto keys_due = clock_now(s) + s.timings.after_set;
    std::unique_ptr<KeySimulator> keys = s.new_key_simulator();
    if (!terminal) keys->prepare_character(U'v');
    road_mark("paste-prepared");
    if (s.sleep_until) {
        s.sleep_until(keys_due);
    } else {
        s.sleep(time_until(s, keys_due));
    }

    {
        // The releases and the shortcut go to the display in one write.
        keys->send_together();
        release_modifiers(*keys);
        // On failure the simulator goes away here and lets go of a Control or Shift
        // it holds; the clipboard keeps the inserted text so the user can paste it.
        Status pasted = send_paste(*keys, terminal);
        road_mark("paste-queued");
        keys.reset();
        road_mark("paste-sent");
        if (!pasted) return pasted;
    }

    if (auto_enter) {
        s.sleep(s.timings.before_enter);
        std::unique_ptr<KeySimulator> enter_keys = s.new_key_simulator();
        release_modifiers(*enter_keys);
        if (Status st = enter_keys->key(NamedKey::Return, KeyAction::Click); !st) {
            log_error("inject", fmt::format("Enter の送信に失敗（テキストは挿入済み）: {}", st.error()));
        }
    }

    if (restore_clipboard) {
        // The target program fetches the pasted text some milliseconds after the
        // keystroke; putting the old text back too early would paste that instead.
        s.sleep(s.timings.before_restore);
        if (saved) restore(s, *saved);
        // This fails only when the desktop's clipboard has gone altogether, which the
        // clipboard's own restore reports whenever it had a text to put back.
        (void)s.clipboard->restore_primary_text(saved_primary);
    }
    return {};
}

InjectServices system_inject_services() {
    InjectServices s;
    s.clipboard = &platform::system_clipboard();
    s.foreground = &platform::system_foreground_app();
    s.new_key_simulator = [] { return platform::new_key_simulator(); };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // A sleep ends some way past its moment (timer slack, the wake-up of an idle
    // processor); the last stretch of the wait is spent awake, so that the paste goes
    // out at 30 ms, not at 30 ms and a fraction.
    s.sleep_until = [](std::chrono::steady_clock::time_point t) {
        std::this_thread::sleep_until(t - std::chrono::microseconds(500));
        while (std::chrono::steady_clock::now() < t) std::this_thread::yield();
    };
    return s;
}

Status inject_text(std::string_view text, bool restore_clipboard, bool auto_enter) {
    static const InjectServices services = system_inject_services();
    return inject_text_with(services, text, restore_clipboard, auto_enter);
}

std::string foreground_app_name() { return platform::system_foreground_app().name(); }

namespace {
class SystemTextInjector final : public TextInjector {
public:
    Status inject_text(std::string_view text, bool restore_clipboard, bool auto_enter) override {
        return koru::inject_text(text, restore_clipboard, auto_enter);
    }
};
}  // namespace

TextInjector& system_text_injector() {
    static SystemTextInjector injector;
    return injector;
}

}  // namespace koru
