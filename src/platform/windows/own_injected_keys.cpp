#include "platform/windows/own_injected_keys.h"

#include <atomic>

namespace koru::platform {
namespace {
std::atomic<unsigned> pending_menu_key_events{0};
}  // namespace

void note_own_menu_key_events(unsigned count) { pending_menu_key_events.fetch_add(count); }

bool take_own_menu_key_event() {
    unsigned pending = pending_menu_key_events.load();
    while (pending > 0) {
        if (pending_menu_key_events.compare_exchange_weak(pending, pending - 1)) return true;
    }
    return false;
}

bool is_own_injected_key(std::uint16_t vk, bool injected, std::uintptr_t extra_info) {
    if (!injected) return false;
    if (extra_info == kOwnInputMarker) return true;
    return vk == kMenuSuppressVk && take_own_menu_key_event();
}

}  // namespace koru::platform
