// The managed state of the application: the one current Settings, the recorder that
// the microphone, the key listener and the workers meet at, and the last inserted text.
// Built once at start-up and shared by handle with every command, thread and worker;
// each guarded field is locked only for one short copy or update, never two at a time.
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "state/take_store.h"
#include "util/guarded.h"

namespace koru {

// Shown as the microphone's name until a capture device has been opened.
inline constexpr const char* kNoDeviceName = "（未取得）";
// What a take says when there is no running capture stream to record it.
inline constexpr const char* kNoInputDevice = "入力デバイスが見つかりません";

// How a take's begin wakes the threads that wait for one: "koru-audio" (to top the
// take's spare blocks up, and to open the capture stream again when it is not running)
// and the level loop (which sleeps between takes). The sound server's news of a new
// input wakes "koru-audio" the same way. A mutex and a condition variable, not an
// atomic's wait: that loses wake-ups in some standard libraries' builds.
struct TakeBeginSignal {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t takes_begun = 0;     // under `mutex`
    std::uint64_t inputs_changed = 0;  // under `mutex`

    // Counts one more begin and wakes every waiter. Not on the capture thread.
    void notify() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++takes_begun;
        }
        changed.notify_all();
    }

    // Counts one more change of the sound server's inputs and wakes every waiter. Not
    // on the capture thread.
    void notify_input_changed() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++inputs_changed;
        }
        changed.notify_all();
    }
};

// Where the capture stream stands, for a take that ends with too few samples: a
// stream that delivers makes it a short take, none makes it a take without a device.
enum class CaptureState : std::uint8_t {
    // Being opened (so from the start on), or open but no buffer delivered yet.
    opening,
    // Has delivered a buffer since it was last opened, and reported no stop since.
    running,
    // Could not be opened, or stopped. A take that begins asks for another try.
    unavailable,
};

struct RecorderState {
    // Mono samples of the current take at `sample_rate`, in capture order.
    TakeStore samples;
    // The capture device's name once it is open.
    Guarded<std::string> device_name{std::string(kNoDeviceName)};
    // The capture device's rate in Hz once it is open; read and written whole.
    std::atomic<std::uint32_t> sample_rate{16000};
    // Bit pattern of the latest buffer's input level (a 32-bit float RMS).
    std::atomic<std::uint32_t> level{0};
    // True while a take is being recorded.
    std::atomic<bool> recording{false};
    // Set to opening by "koru-audio" before each try to open the stream (and by a take
    // that begins while it is unavailable), to running by the stream's first buffer,
    // to unavailable by a failed try or a stream that reports a stop.
    std::atomic<CaptureState> capture{CaptureState::opening};
    // True once the stream that "koru-audio" holds has reported a stop; cleared before
    // each try to open one.
    std::atomic<bool> stream_stopped{false};
    // Buffers the capture streams have delivered over the run, counted on the capture
    // thread as each comes: whether a stream still delivers, for a take that got none.
    std::atomic<std::uint64_t> buffers_delivered{0};
    // Why the capture could not be opened ("入力デバイスが見つかりません", ...) at the
    // latest try; empty while it is open or still opening. Written by "koru-audio".
    Guarded<std::string> capture_failure;
    TakeBeginSignal take_begun;

    bool stream_running() const { return capture.load() == CaptureState::running; }
    float level_value() const { return std::bit_cast<float>(level.load()); }
    void store_level(float value) { level.store(std::bit_cast<std::uint32_t>(value)); }
};

using SharedSettings = std::shared_ptr<Guarded<Settings>>;
using SharedRecorder = std::shared_ptr<RecorderState>;
using SharedText = std::shared_ptr<Guarded<std::string>>;

// Three shared handles; copying an AppState copies the handles, not the values.
struct AppState {
    SharedSettings settings;
    SharedRecorder recorder;
    SharedText last_text;
};

// A fresh state: the given settings, an idle recorder, an empty last text.
AppState make_app_state(Settings settings);

}  // namespace koru
