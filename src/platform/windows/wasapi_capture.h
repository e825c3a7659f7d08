// WasapiCapture: the default input device through WASAPI in shared mode: the default
// capture endpoint of the console role, its mix format as the default configuration,
// its friendly name, and an event-driven input stream whose buffers are delivered on a
// capture thread of the stream's own ("koru-capture").
// No capture endpoint is a normal state: default_input_device() is null then.
// default_input_device() and the device on "koru-audio"; the callbacks on the capture
// thread.
#pragma once

#include <optional>

#include "platform/audio_capture.h"

namespace koru::platform {

class WasapiCapture final : public AudioCapture {
public:
    std::unique_ptr<InputDevice> default_input_device() override;
};

// The sample format of a WASAPI wave format: float and integer PCM of the usual sizes
// (also as WAVE_FORMAT_EXTENSIBLE); nullopt for anything else. `tag`, `bits` and, for
// an extensible format, the first field of its sub-format GUID.
std::optional<SampleFormat> wasapi_sample_format(unsigned tag, unsigned bits, unsigned long subformat);

}  // namespace koru::platform
