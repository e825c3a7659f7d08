#include "platform/linux/portaudio_capture.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "platform/thread_priority.h"
#include "util/unicode.h"

namespace koru::platform {
namespace {

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

// Probing the ALSA and JACK back ends prints dozens of lines about absent cards and an
// absent JACK server. JACK is reached only through PortAudio, so its message hooks are
// looked up at run time rather than linked.
void silence_audio_library_messages() {
    snd_lib_error_set_handler(&ignore_alsa_message);
    using SetHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* sym = ::dlsym(RTLD_DEFAULT, name)) reinterpret_cast<SetHandler>(sym)(&ignore_jack_message);
    }
}

std::string pa_error_text(PaError error) {
    const char* text = Pa_GetErrorText(error);
    return text ? utf8_lossy(text) : "PortAudio error " + std::to_string(error);
}

struct StreamContext {
    DataCallback on_data;
    ErrorCallback on_error;
    std::size_t channels = 1;
    std::atomic<bool> closing{false};  // set before our own stop, which is no failure
    // PortAudio's ALSA host runs the callback on a thread of its own at normal priority,
    // where any busy thread of the machine can hold up a buffer; that thread asks for
    // real-time scheduling before its first buffer. Other hosts' threads (JACK's) are
    // real-time already and keep their own priority. Touched only by the callback thread.
    bool raise_priority = false;
};

int stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (ctx->raise_priority) {
        ctx->raise_priority = false;
        (void)make_current_thread_realtime_audio();  // refused: the stream runs on as it was
    }
    if (input == nullptr) return paContinue;
    const std::size_t count = static_cast<std::size_t>(frames) * ctx->channels;
    try {
        if (auto* f32 = std::get_if<F32Callback>(&ctx->on_data)) {
            (*f32)(std::span<const float>(static_cast<const float*>(input), count));
        } else if (auto* i16 = std::get_if<I16Callback>(&ctx->on_data)) {
            (*i16)(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count));
        }
    } catch (...) {
        // Nothing may unwind into PortAudio's thread; the buffer is lost.
    }
    return paContinue;
}

// Called when the stream ends without being asked to, for example when the sound
// server goes away.
void stream_finished(void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (!ctx->closing.load() && ctx->on_error) ctx->on_error("input stream stopped");
}

class PortAudioStream : public InputStream {
public:
    PortAudioStream(PaStream* stream, std::unique_ptr<StreamContext> ctx) : stream_(stream), ctx_(std::move(ctx)) {}
    ~PortAudioStream() override {
        if (stream_ == nullptr) return;
        ctx_->closing.store(true);
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }
    Status start() override {
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError) return Err(pa_error_text(err));
        return {};
    }

private:
    PaStream* stream_;
    std::unique_ptr<StreamContext> ctx_;
};

class PortAudioDevice : public InputDevice {
public:
    explicit PortAudioDevice(PaDeviceIndex index) : index_(index) {}

    Result<InputConfig> default_config() override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr) return Err("input device information unavailable");
        if (info->maxInputChannels < 1) return Err("the default device has no input channels");
        InputConfig config;
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        config.format = SampleFormat::F32;
        return config;
    }

    Result<std::string> name() override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr || info->name == nullptr) return Err("device name unavailable");
        return utf8_lossy(info->name);
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                      ErrorCallback on_error) override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr) return Err("input device information unavailable");
        PaSampleFormat format = paFloat32;
        if (std::holds_alternative<I16Callback>(on_data)) format = paInt16;
        else if (std::holds_alternative<U16Callback>(on_data)) return Err("PortAudio has no unsigned 16-bit input");

        PaStreamParameters params{};
        params.device = index_;
        params.channelCount = config.channels;
        params.sampleFormat = format;
        // The stream stays open for the program's whole life, so what it costs at idle
        // counts: through ALSA's PulseAudio plugin the low latency (about 9 ms, some
        // 470 buffers a second) keeps the callback and the plugin's own thread busy
        // several times as long as the high one (about 35 ms). That still brings a
        // fresh buffer for each level event (every 33 ms) and keeps little of a
        // take's end back at the release.
        params.suggestedLatency = info->defaultHighInputLatency;
        params.hostApiSpecificStreamInfo = nullptr;

        auto ctx = std::make_unique<StreamContext>();
        ctx->on_data = std::move(on_data);
        ctx->on_error = std::move(on_error);
        ctx->channels = config.channels == 0 ? 1 : config.channels;
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        ctx->raise_priority = host != nullptr && host->type == paALSA;

        // Buffers of a sixtieth of a second (735 frames at 44.1 kHz). Left to PortAudio
        // they hold 382 frames, some 115 a second, and each wakes the callback's thread,
        // the plugin's and the sound server: enough for an idle program to slow a speech
        // engine beside it, whose threads wait for each other at every step. Each level
        // event (every 33 ms) still finds a fresh buffer, at about the same latency.
        const unsigned long frames_per_buffer =
            config.sample_rate >= 60 ? config.sample_rate / 60 : paFramesPerBufferUnspecified;
        PaStream* stream = nullptr;
        PaError err = Pa_OpenStream(&stream, &params, nullptr, static_cast<double>(config.sample_rate),
                                    frames_per_buffer, paNoFlag, &stream_callback, ctx.get());
        if (err != paNoError) return Err(pa_error_text(err));
        err = Pa_SetStreamFinishedCallback(stream, &stream_finished);
        if (err != paNoError) {
            Pa_CloseStream(stream);
            return Err(pa_error_text(err));
        }
        return std::unique_ptr<InputStream>(new PortAudioStream(stream, std::move(ctx)));
    }

private:
    PaDeviceIndex index_;
};

}  // namespace

PortAudioCapture::PortAudioCapture() {
    silence_audio_library_messages();
    initialised_ = Pa_Initialize() == paNoError;
}

std::unique_ptr<InputDevice> PortAudioCapture::default_input_device() {
    PaDeviceIndex index = initialised_ ? Pa_GetDefaultInputDevice() : paNoDevice;
    if (index == paNoDevice || index < 0) {
        // PortAudio lists the devices once, when it is initialised: a sound server or a
        // card that came later is seen only by initialising it again. The recorder asks
        // again only while it holds no stream, so none is closed by this.
        if (initialised_) Pa_Terminate();
        initialised_ = Pa_Initialize() == paNoError;
        index = initialised_ ? Pa_GetDefaultInputDevice() : paNoDevice;
    }
    if (index == paNoDevice || index < 0) return nullptr;
    return std::make_unique<PortAudioDevice>(index);
}

AudioCapture& system_audio_capture() {
    static PortAudioCapture capture;  // PortAudio stays initialised until the process ends
    return capture;
}

}  // namespace koru::platform
