// SendInputKeySimulator: the key simulator of a Windows session, sending each key
// press or release as one keyboard input through SendInput. Every event carries
// kOwnInputMarker (own_injected_keys.h) so that the product's own key hook can tell
// it from the user's keys. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/key_simulator.h"

namespace koru::platform {

class SendInputKeySimulator final : public KeySimulator {
public:
    SendInputKeySimulator() = default;
    ~SendInputKeySimulator() override;
    SendInputKeySimulator(const SendInputKeySimulator&) = delete;
    SendInputKeySimulator& operator=(const SendInputKeySimulator&) = delete;

    Status key(NamedKey key, KeyAction action) override;
    Status character(char32_t character, KeyAction action) override;

    // The virtual key that `key(k, ...)` sends.
    static std::uint16_t vk_of(NamedKey k);

private:
    struct Stroke {
        std::uint16_t vk;
        bool extended;
    };
    Status send(Stroke stroke, KeyAction action);
    Status send_one(Stroke stroke, bool press);

    std::vector<Stroke> held_;  // pressed and not yet released, in order
};

}  // namespace koru::platform
