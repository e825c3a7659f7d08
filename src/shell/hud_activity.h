// Whether the HUD has something to show: a take being recorded or processed. Follows
// the two events the HUD's page follows, "recording-changed" and "status", with the
// page's own rules (a take that ends is processed until a status ends it or a long
// timer runs out; a short status line stays for a short while). Used by the desktop
// shell on a screen without a compositing manager, where the HUD's transparent idle
// window would be a black box: there it is shown only while active; and for a page
// that begins to follow those events late (the HUD's page still loading when a take
// began), which is handed the one event that brings it to what the HUD shows now.
//
// Main thread only (the shell feeds it the events it delivers). No GUI type: the caller
// runs the timer that `timer_ms` asks for and calls `timer_expired` with its number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koru::shell {

class HudActivity {
public:
    // What the caller must do after an event: the HUD's new activity, and a timer to
    // start (replacing any earlier one) when set.
    struct Change {
        bool active = false;
        std::optional<std::uint32_t> timer_ms;
        std::uint64_t timer_id = 0;
    };

    static constexpr std::uint32_t kLongTimerMs = 120000;
    static constexpr std::uint32_t kShortTimerMs = 3000;

    // "recording-changed" with its payload (JSON text "true" or "false").
    Change on_event(std::string_view event, std::string_view payload_json);
    // The timer numbered `timer_id` ran out; only the newest one counts.
    Change timer_expired(std::uint64_t timer_id);

    bool active() const { return mode_ != Mode::idle; }

    // The payload (JSON text) of the one `event` ("recording-changed" or "status")
    // that takes a page which has seen nothing yet to what the HUD shows now; nothing
    // when the page needs none of that event: the HUD is idle, or the other event
    // carries it. Recording: "recording-changed" true. Processing after the end of a
    // take: "recording-changed" false (the page's own "認識中…"), or, once a status line
    // has come since, that "status" line.
    std::optional<std::string> current(std::string_view event) const;

private:
    enum class Mode { idle, recording, busy };
    Change now(std::optional<std::uint32_t> timer = std::nullopt);

    Mode mode_ = Mode::idle;
    // While processing: the payload of the status line shown, when one came after the
    // end of the take.
    std::optional<std::string> busy_status_;
    std::uint64_t timer_id_ = 0;
};

}  // namespace koru::shell
