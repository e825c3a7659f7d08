/*
 * Works out from the "recording-changed" and "status" payloads whether the HUD is idle, recording
 * or processing, and which timer the caller should start. Every handler reports through now(),
 * which gives each requested timer a fresh number from timer_id_. timer_expired returns to idle
 * only for the newest number while still busy. current() rebuilds from mode_ and busy_status_ the
 * one payload a late page needs.
 */
#include "shell/hud_activity.h"

#include <array>

#include <nlohmann/json.hpp>

namespace koru::shell {

namespace {

// Status lines of work that may take long (recognition, AI formatting).
constexpr std::array<std::string_view, 2> kLongStatusTexts{"認識中…", "AI整形中…"};

}  // namespace

HudActivity::Change HudActivity::now(std::optional<std::uint32_t> timer) {
    Change change;
    change.active = active();
    if (timer) {
        change.timer_ms = timer;
        // Pre-incrementing gives each timer a number newer than all earlier ones, so an older
        // timer fails the equality test in timer_expired.
        change.timer_id = ++timer_id_;
    } else if (mode_ != Mode::busy) {
        ++timer_id_;  // an earlier timer no longer counts
    }
    return change;
}

HudActivity::Change HudActivity::on_event(std::string_view event, std::string_view payload_json) {
    // With exceptions off, a malformed payload yields a discarded value that fails is_boolean and
    // is_string below, so it counts as false or as an empty status.
    const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (event == "recording-changed") {
        busy_status_.reset();
        if (payload.is_boolean() && payload.get<bool>()) {
            mode_ = Mode::recording;
            return now();
        }
        mode_ = Mode::busy;
        // The end of a take starts processing, capped at 120000 ms in case no status line ever
        // ends it.
        return now(kLongTimerMs);
    }
    if (event == "status") {
        const std::string text = payload.is_string() ? payload.get<std::string>() : std::string();
        if (text.empty()) {
            if (mode_ != Mode::recording) mode_ = Mode::idle;
            busy_status_.reset();
            ++timer_id_;
            return now();
        }
        // A status line that arrives during recording leaves the recording shown.
        if (mode_ == Mode::recording) return now();
        mode_ = Mode::busy;
        // The raw JSON text is kept, not the decoded text, so current() can replay it unchanged.
        busy_status_ = std::string(payload_json);
        bool long_text = false;
        for (std::string_view t : kLongStatusTexts) long_text = long_text || t == text;
        // For example, "認識中…" gets 120000 ms and any other text 3000 ms.
        return now(long_text ? kLongTimerMs : kShortTimerMs);
    }
    Change unchanged;
    unchanged.active = active();
    return unchanged;
}

HudActivity::Change HudActivity::timer_expired(std::uint64_t timer_id) {
    if (timer_id == timer_id_ && mode_ == Mode::busy) mode_ = Mode::idle;
    Change change;
    change.active = active();
    return change;
}

std::optional<std::string> HudActivity::current(std::string_view event) const {
    if (event == "recording-changed") {
        if (mode_ == Mode::recording) return std::string("true");
        // Busy with no status line yet: replaying "false" lets the page show its own processing
        // line.
        if (mode_ == Mode::busy && !busy_status_) return std::string("false");
    }
    if (event == "status" && mode_ == Mode::busy && busy_status_) return busy_status_;
    return std::nullopt;
}

}  // namespace koru::shell
