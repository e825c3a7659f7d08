// How this program recognises the key events it injected itself, so that its own
// key listener does not take its paste keystrokes (which release Alt and Control) or
// its menu-suppress key for the user's keys.
//
// Every event the key simulator sends carries kOwnInputMarker as its extra
// information; the low-level hook sees it in KBDLLHOOKSTRUCT::dwExtraInfo next to the
// LLKHF_INJECTED flag. The menu-suppress key goes out with no extra information, so
// its sender counts the events it put into the input stream and the hook takes one
// injected event of that key off the count for each it sees.
// Any thread; the count is atomic.
#pragma once

#include <cstdint>

namespace koru::platform {

// "KORU" in ASCII: the extra information of every key event of the key simulator.
inline constexpr std::uintptr_t kOwnInputMarker = 0x4B4F5255;

// The virtual key that keeps a lone Alt or Windows key from opening a menu: a code
// that Windows leaves unassigned, so no program acts on it.
inline constexpr std::uint16_t kMenuSuppressVk = 0xE8;

// Called by the menu-suppress sender with the number of events the system took.
void note_own_menu_key_events(unsigned count);

// Called by the hook for an injected event of kMenuSuppressVk: true (and the count
// goes down by one) while events of ours are still expected.
bool take_own_menu_key_event();

// True for an event the hook saw that this program sent itself.
bool is_own_injected_key(std::uint16_t vk, bool injected, std::uintptr_t extra_info);

}  // namespace koru::platform
