/*
 * Captures audio from the default input endpoint through WASAPI in shared, event-driven mode.
 * WasapiCapture finds the endpoint and wraps it in a WasapiDevice. The device reports its mix
 * format as the default configuration and builds a WasapiStream for a chosen channel count, rate
 * and sample type. start() starts the client and a thread that waits on the client's ready event
 * and feeds each waiting packet to the data callback. Destroying the stream signals a stop event,
 * joins that thread, stops the client and closes both events. COM references live in Com, which
 * releases them when its owner goes away.
 */
#include "platform/windows/wasapi_capture.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.h"
#include "platform/thread_priority.h"
#include "platform/windows/wide_text.h"

namespace koru::platform {
namespace {

// The owner of one reference of a COM object.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    // Moving leaves the source empty, so only one of the two releases the reference.
    Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Com& operator=(Com&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // Releasing first lets a Com be reused as an out-parameter without leaking the reference it
    // held.
    T** put() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// GetMixFormat allocates its result with the COM task allocator, so MixFormat frees it with
// CoTaskMemFree rather than delete.
struct CoTaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
using MixFormat = std::unique_ptr<WAVEFORMATEX, CoTaskFree>;

// {a45c254e-df1c-4efd-8020-67d146a850e0}, 14: PKEY_Device_FriendlyName.
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// The sub-format GUIDs of KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT share this tail.
const GUID kSubtypeBase = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The code is written as eight upper-case hex digits after the name of the failed call.
std::string hresult_text(const char* what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return std::string(what) + " failed (" + code + ")";
}

// COM for the calling thread, in the multithreaded apartment, once per thread.
bool com_ready() {
    // The lambda runs on each thread's first call, and its answer is reused for every later call
    // on that thread.
    thread_local const bool ready = [] {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE: already initialised here; RPC_E_CHANGED_MODE: the thread is in an
        // apartment of another kind, where these objects work as well.
        return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
    }();
    return ready;
}

Result<Com<IAudioClient>> activate_client(IMMDevice* device) {
    Com<IAudioClient> client;
    const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.put()));
    if (FAILED(hr)) return Err(hresult_text("IMMDevice::Activate", hr));
    return client;
}

Result<MixFormat> mix_format_of(IAudioClient* client) {
    WAVEFORMATEX* format = nullptr;
    const HRESULT hr = client->GetMixFormat(&format);
    if (FAILED(hr) || format == nullptr) return Err(hresult_text("IAudioClient::GetMixFormat", hr));
    return MixFormat(format);
}

std::optional<SampleFormat> sample_format_of(const WAVEFORMATEX& format) {
    unsigned long subformat = 0;
    // A cbSize of at least 22, the size of the extensible part, ensures SubFormat is present
    // before the cast reads it. With Data1 cleared, only sub-formats sharing the base tail pass,
    // and their Data1 then serves as the format tag. A plain format leaves subformat at 0 and uses
    // its own tag.
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        GUID tail = ext.SubFormat;
        tail.Data1 = 0;
        if (!IsEqualGUID(tail, kSubtypeBase)) return std::nullopt;
        subformat = ext.SubFormat.Data1;
    }
    return wasapi_sample_format(format.wFormatTag, format.wBitsPerSample, subformat);
}

// Copied from build_stream: the callbacks and the layout of the format the client was initialised
// with. frame_bytes is that format's block alignment.
struct StreamShared {
    DataCallback on_data;
    ErrorCallback on_error;
    std::size_t channels = 1;
    std::size_t frame_bytes = 0;
};

class WasapiStream final : public InputStream {
public:
    // The stream takes over both event handles and closes them in its destructor.
    WasapiStream(Com<IAudioClient> client, Com<IAudioCaptureClient> capture, HANDLE ready, HANDLE stop,
                 StreamShared shared)
        : client_(std::move(client)), capture_(std::move(capture)), ready_(ready), stop_(stop),
          shared_(std::move(shared)) {}

    // Stop is signalled and the thread joined before the client is stopped and the events closed.
    // This way the capture thread has ended before its handles go.
    ~WasapiStream() override {
        SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        if (started_) client_->Stop();
        CloseHandle(ready_);
        CloseHandle(stop_);
    }

    Status start() override {
        // A second start() does nothing. started_ is set only once the client has started, so the
        // destructor stops only a client that runs.
        if (started_) return {};
        const HRESULT hr = client_->Start();
        if (FAILED(hr)) return Err(hresult_text("IAudioClient::Start", hr));
        started_ = true;
        thread_ = std::thread([this] { capture_loop(); });
        return {};
    }

private:
    void capture_loop() {
        set_current_thread_name("koru-capture");
        // A busy machine must not hold up a buffer: the thread asks for the system's
        // audio scheduling before its first one, and runs on as it was when refused.
        (void)make_current_thread_realtime_audio();
        // COM is set up on this thread for the capture client's calls. It is undone only when this
        // call succeeded, which includes S_FALSE.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Stop comes first: when both events are signalled the wait reports the lower index, so a
        // stop request wins over pending data.
        HANDLE waits[2] = {stop_, ready_};
        for (;;) {
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0 + 1) break;  // stopped, or the wait itself failed
            if (const std::string error = drain(); !error.empty()) {
                if (shared_.on_error) shared_.on_error(error);
                break;
            }
        }
        if (SUCCEEDED(com)) CoUninitialize();
    }

    // Delivers every packet that is ready; the error text when the stream broke.
    std::string drain() {
        // One ready signal can stand for several packets, so packets are taken until the next size
        // reads zero. Each buffer is released with its own frame count before the next is
        // requested.
        for (;;) {
            UINT32 frames_next = 0;
            HRESULT hr = capture_->GetNextPacketSize(&frames_next);
            if (FAILED(hr)) return hresult_text("IAudioCaptureClient::GetNextPacketSize", hr);
            if (frames_next == 0) return {};
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) return hresult_text("IAudioCaptureClient::GetBuffer", hr);
            deliver(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
            hr = capture_->ReleaseBuffer(frames);
            if (FAILED(hr)) return hresult_text("IAudioCaptureClient::ReleaseBuffer", hr);
        }
    }

    void deliver(const BYTE* data, UINT32 frames, bool silent) {
        // For example, 480 frames of stereo float with 8-byte frames give 3840 bytes and 960
        // samples.
        const std::size_t bytes = static_cast<std::size_t>(frames) * shared_.frame_bytes;
        // A silent packet's content is undefined: it is delivered as zeros.
        if (silent || data == nullptr) {
            // silence_ is reused between packets, so it reallocates only when a silent packet is
            // larger than any before.
            silence_.assign(bytes, 0);
            data = silence_.data();
        }
        const std::size_t count = static_cast<std::size_t>(frames) * shared_.channels;
        try {
            // The held callback alternative decides how the bytes are read; build_stream
            // initialised the client with the matching sample size.
            if (auto* f32 = std::get_if<F32Callback>(&shared_.on_data)) {
                (*f32)(std::span<const float>(reinterpret_cast<const float*>(data), count));
            } else if (auto* i16 = std::get_if<I16Callback>(&shared_.on_data)) {
                (*i16)(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(data), count));
            }
        } catch (...) {
            // A failing consumer loses this buffer, not the stream.
        }
    }

    Com<IAudioClient> client_;
    Com<IAudioCaptureClient> capture_;
    HANDLE ready_;
    HANDLE stop_;
    StreamShared shared_;
    std::vector<BYTE> silence_;
    std::thread thread_;
    bool started_ = false;
};

class WasapiDevice final : public InputDevice {
public:
    explicit WasapiDevice(Com<IMMDevice> device) : device_(std::move(device)) {}

    // A stream built from this configuration uses the mix format unconverted only when the mix is
    // 32-bit float or 16-bit integer and the callback matches it.
    Result<InputConfig> default_config() override {
        auto client = activate_client(device_.get());
        // Failing to reach the device is returned as a UserError, while an unusable mix format is
        // a plain error.
        if (!client) return UserError{client.error()};
        auto mix = mix_format_of(client->get());
        if (!mix) return UserError{mix.error()};
        const auto format = sample_format_of(**mix);
        if (!format) return Err("the device's mix format is not a sample format of ours");
        InputConfig config;
        config.channels = (*mix)->nChannels;
        config.sample_rate = (*mix)->nSamplesPerSec;
        config.format = *format;
        return config;
    }

    Result<std::string> name() override {
        Com<IPropertyStore> store;
        HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
        if (FAILED(hr)) return Err(hresult_text("IMMDevice::OpenPropertyStore", hr));
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = store->GetValue(kFriendlyName, &value);
        std::string name;
        // The name is copied out before PropVariantClear frees the string it points to.
        const bool ok = SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal != nullptr;
        if (ok) name = windows::narrow(value.pwszVal);
        PropVariantClear(&value);
        if (!ok) return Err("device name unavailable");
        return name;
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                      ErrorCallback on_error) override {
        if (std::holds_alternative<U16Callback>(on_data)) return Err("WASAPI has no unsigned 16-bit input");
        // A float callback gets 32-bit float samples; every other accepted callback gets signed
        // 16-bit samples.
        const bool f32 = std::holds_alternative<F32Callback>(on_data);
        auto client = activate_client(device_.get());
        if (!client) return UserError{client.error()};
        auto mix = mix_format_of(client->get());
        if (!mix) return UserError{mix.error()};

        // A channel count of zero is taken as mono. For example, 2 channels at 48000 Hz as float
        // give a block alignment of 2 × 32 / 8 = 8 bytes and 384000 bytes per second. cbSize is
        // 22, and a channel mask of 0 names no speaker positions.
        const WORD channels = config.channels == 0 ? 1 : config.channels;
        WAVEFORMATEXTENSIBLE wanted{};
        wanted.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wanted.Format.nChannels = channels;
        wanted.Format.nSamplesPerSec = config.sample_rate;
        wanted.Format.wBitsPerSample = f32 ? 32 : 16;
        wanted.Format.nBlockAlign = static_cast<WORD>(channels * wanted.Format.wBitsPerSample / 8);
        wanted.Format.nAvgBytesPerSec = wanted.Format.nSamplesPerSec * wanted.Format.nBlockAlign;
        wanted.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wanted.Samples.wValidBitsPerSample = wanted.Format.wBitsPerSample;
        wanted.dwChannelMask = 0;
        // The sub-format is the base GUID with Data1 set to the plain format tag, the same pattern
        // sample_format_of reads back.
        wanted.SubFormat = kSubtypeBase;
        wanted.SubFormat.Data1 = f32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;

        // The mix format itself whenever it is what was asked for; anything else is
        // converted by the audio engine.
        const auto mix_kind = sample_format_of(**mix);
        // The mix format is used directly only when its sample type, channel count and rate all
        // match. Otherwise the flags ask the engine to convert to the wanted format with its
        // default-quality resampler.
        const bool as_mix = mix_kind == (f32 ? SampleFormat::F32 : SampleFormat::I16) &&
                            (*mix)->nChannels == channels && (*mix)->nSamplesPerSec == config.sample_rate;
        const WAVEFORMATEX* format = as_mix ? mix->get() : &wanted.Format;
        DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        if (!as_mix) flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

        // Event-callback mode has the engine signal the ready event whenever a buffer is
        // available.
        HRESULT hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, format, nullptr);
        if (FAILED(hr)) return Err(hresult_text("IAudioClient::Initialize", hr));
        // ready resets itself after each wake-up; stop is manual-reset so that once set it stays
        // signalled for every later wait.
        HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ready == nullptr || stop == nullptr) {
            if (ready) CloseHandle(ready);
            if (stop) CloseHandle(stop);
            return Err("CreateEvent failed");
        }
        hr = (*client)->SetEventHandle(ready);
        Com<IAudioCaptureClient> capture;
        if (SUCCEEDED(hr)) hr = (*client)->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.put()));
        // On a set-up failure both events are closed here, since no stream exists yet to own them.
        if (FAILED(hr)) {
            CloseHandle(ready);
            CloseHandle(stop);
            return Err(hresult_text("IAudioClient set-up", hr));
        }
        StreamShared shared;
        shared.on_data = std::move(on_data);
        shared.on_error = std::move(on_error);
        shared.channels = channels;
        // frame_bytes comes from the format actually passed to Initialize, whether the mix format
        // or the wanted one.
        shared.frame_bytes = format->nBlockAlign;
        return std::unique_ptr<InputStream>(
            new WasapiStream(std::move(*client), std::move(capture), ready, stop, std::move(shared)));
    }

private:
    Com<IMMDevice> device_;
};

}  // namespace

std::optional<SampleFormat> wasapi_sample_format(unsigned tag, unsigned bits, unsigned long subformat) {
    // For an extensible format the sub-format's Data1 takes the tag's place. For example, tag
    // WAVE_FORMAT_EXTENSIBLE with a float sub-format and 32 bits gives F32, while 24-bit PCM or
    // any other tag gives nullopt.
    if (tag == WAVE_FORMAT_EXTENSIBLE) tag = static_cast<unsigned>(subformat);
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (bits == 32) return SampleFormat::F32;
        if (bits == 64) return SampleFormat::F64;
    } else if (tag == WAVE_FORMAT_PCM) {
        switch (bits) {
            case 8: return SampleFormat::U8;
            case 16: return SampleFormat::I16;
            case 32: return SampleFormat::I32;
            case 64: return SampleFormat::I64;
            default: break;
        }
    }
    return std::nullopt;
}

std::unique_ptr<InputDevice> WasapiCapture::default_input_device() {
    // Each failure, including COM not starting or no capture endpoint, yields nullptr rather than
    // an error text.
    if (!com_ready()) return nullptr;
    Com<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(enumerator.put()));
    if (FAILED(hr)) return nullptr;
    Com<IMMDevice> device;
    // eCapture with eConsole picks the default recording endpoint for the console role.
    hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put());
    if (FAILED(hr) || !device) return nullptr;  // no capture endpoint
    return std::make_unique<WasapiDevice>(std::move(device));
}

AudioCapture& system_audio_capture() {
    // One instance for the whole process, built on the first call.
    static WasapiCapture capture;
    return capture;
}

}  // namespace koru::platform
