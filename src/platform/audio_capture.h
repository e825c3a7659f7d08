// AudioCapture: the system's audio input as the recorder needs it: the default input
// device, its default configuration and name, and an input stream that delivers
// buffers of interleaved samples on the service's own capture thread.
// Called from "koru-audio"; the callbacks run on the capture thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace koru::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "F32", "I16", ...: the names used in the log line and the error text.
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
using U16Callback = std::function<void(std::span<const std::uint16_t>)>;
// The stream's sample type is the type of the callback it is built with.
using DataCallback = std::variant<F32Callback, I16Callback, U16Callback>;
using ErrorCallback = std::function<void(const std::string&)>;

// A running or ready input stream; it delivers buffers while the object lives.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual Result<InputConfig> default_config() = 0;
    virtual Result<std::string> name() = 0;
    // A stream with the configuration's channels and rate, in buffers of the size the
    // backend picks; not started yet.
    virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                              ErrorCallback on_error) = 0;
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // The default input device, or null when there is none.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The capture service of this platform (one per process, made on first use).
AudioCapture& system_audio_capture();

}  // namespace koru::platform
