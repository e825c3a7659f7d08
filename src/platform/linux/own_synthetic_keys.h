// The keys this program sends itself through XTest (paste keystrokes, Enter), noted
// so that its own key listener does not take them for hotkey presses. XTest events
// carry no sender, and other XTest clients (remote desktops, xdotool) stand for real
// users, so only the events noted here count as ours.
// The key simulator notes each key event just before sending it; the key hook claims
// it when the event comes back. Any thread.
#pragma once

namespace koru::platform::x11 {

// Notes that this program is about to send a press (or release) of `keycode` through XTest.
void note_own_synthetic_key(unsigned keycode, bool press);

// For a key event that came through XTest: true, and the note is used up, when this
// program sent it. Notes older than a second are forgotten.
bool claim_own_synthetic_key(unsigned keycode, bool press);

}  // namespace koru::platform::x11
