#include "platform/windows/send_input_key_simulator.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/own_injected_keys.h"

namespace koru::platform {
namespace {

const char* kMappingFailed =
    "error when mapping keycode to keysym: (Could not translate the character to the "
    "corresponding virtual-key code and shift state for the current keyboard)";
const char* kBlocked = "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)";

INPUT keyboard_input(std::uint16_t vk, DWORD flags, ULONG_PTR extra) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = flags;
    input.ki.dwExtraInfo = extra;
    return input;
}

unsigned send_menu_suppress_key() {
    // The key-down and key-up in one call, with no extra information.
    INPUT inputs[2] = {keyboard_input(kMenuSuppressVk, 0, 0), keyboard_input(kMenuSuppressVk, KEYEVENTF_KEYUP, 0)};
    // Counted before sending: the hook may see the first event before SendInput returns.
    note_own_menu_key_events(2);
    const UINT sent = SendInput(2, inputs, sizeof(INPUT));
    if (sent < 2) (void)take_own_menu_key_event();
    if (sent < 1) (void)take_own_menu_key_event();
    return sent;
}

}  // namespace

std::uint16_t SendInputKeySimulator::vk_of(NamedKey k) {
    switch (k) {
        case NamedKey::Alt: return VK_MENU;
        case NamedKey::Control: return VK_CONTROL;
        case NamedKey::Shift: return VK_SHIFT;
        case NamedKey::LeftMeta: return VK_LWIN;
        case NamedKey::Insert: return VK_INSERT;
        case NamedKey::Return: return VK_RETURN;
    }
    return 0;
}

SendInputKeySimulator::~SendInputKeySimulator() {
    while (!held_.empty()) {
        const Stroke s = held_.back();
        held_.pop_back();
        (void)send_one(s, false);
    }
}

Status SendInputKeySimulator::send_one(Stroke stroke, bool press) {
    DWORD flags = 0;
    if (!press) flags |= KEYEVENTF_KEYUP;
    if (stroke.extended) flags |= KEYEVENTF_EXTENDEDKEY;
    INPUT input = keyboard_input(stroke.vk, flags, kOwnInputMarker);
    // The scan code too, for programs that read it rather than the virtual key.
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(stroke.vk, MAPVK_VK_TO_VSC));
    if (SendInput(1, &input, sizeof(INPUT)) != 1) return Err(kBlocked);
    if (press) {
        held_.push_back(stroke);
    } else {
        auto it = std::find_if(held_.rbegin(), held_.rend(), [&](const Stroke& s) { return s.vk == stroke.vk; });
        if (it != held_.rend()) held_.erase(std::next(it).base());
    }
    return {};
}

Status SendInputKeySimulator::send(Stroke stroke, KeyAction action) {
    if (action != KeyAction::Release) {
        if (Status st = send_one(stroke, true); !st) return st;
    }
    if (action != KeyAction::Press) return send_one(stroke, false);
    return {};
}

Status SendInputKeySimulator::key(NamedKey k, KeyAction action) {
    // Insert sits in the navigation block: without the extended flag it is the
    // keypad's 0 with Num Lock off.
    const bool extended = k == NamedKey::Insert || k == NamedKey::LeftMeta;
    return send(Stroke{vk_of(k), extended}, action);
}

Status SendInputKeySimulator::character(char32_t c, KeyAction action) {
    // Characters outside the Basic Multilingual Plane have no key of their own.
    if (c > 0xFFFF) return Err(kMappingFailed);
    // The layout of the program that receives the key, which may differ from ours.
    const DWORD target_thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const HKL layout = GetKeyboardLayout(target_thread);
    const SHORT scan = VkKeyScanExW(static_cast<WCHAR>(c), layout != nullptr ? layout : GetKeyboardLayout(0));
    if (scan == -1 || (scan & 0xFF) == 0xFF) return Err(kMappingFailed);
    // Only the key itself: the shift state would change a shortcut such as Ctrl+V.
    return send(Stroke{static_cast<std::uint16_t>(scan & 0xFF), false}, action);
}

std::unique_ptr<KeySimulator> new_key_simulator() { return std::make_unique<SendInputKeySimulator>(); }

MenuSuppressKeySender menu_suppress_key_sender() { return &send_menu_suppress_key; }

}  // namespace koru::platform
