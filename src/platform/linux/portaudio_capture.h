// PortAudioCapture: the default input device through PortAudio. On this system
// PortAudio reaches PulseAudio (or PipeWire) through ALSA's "default" device, which
// converts formats, so the device is offered as 32-bit float with at most two channels.
// No default device (no sound server) is a normal state: default_input_device() is null
// (and looks again, from a fresh device list, at the next call).
// Buffers are delivered on PortAudio's own callback thread, which runs under real-time
// scheduling where the system allows it (platform/thread_priority.h).
#pragma once

#include "platform/audio_capture.h"

namespace koru::platform {

class PortAudioCapture : public AudioCapture {
public:
    // Initialises PortAudio with ALSA's and JACK's messages on standard error silenced.
    PortAudioCapture();
    std::unique_ptr<InputDevice> default_input_device() override;

private:
    bool initialised_ = false;
};

}  // namespace koru::platform
