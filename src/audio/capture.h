// Opening the microphone for the whole run. audio_thread is the body of "koru-audio":
// it opens the default input device, stores its name and rate in the recorder, starts
// the always-open input stream, and then keeps the take's spare blocks ready and opens
// the stream again when a take begins, or the sound server has a new input, while it
// is not running.
#pragma once

#include <functional>
#include <memory>

#include "state/app_state.h"
#include "platform/audio_capture.h"
#include "util/result.h"

namespace koru {

// Steps up to and including the start of the stream; the running stream, or the
// failure text. The stream must be kept alive for buffers to keep arriving.
Result<std::unique_ptr<platform::InputStream>> open_capture(const SharedRecorder& recorder,
                                                            platform::AudioCapture& capture);

// On the capture thread, before each delivered buffer is processed: counts it, and the
// first buffer of a stream makes the capture running. No lock, no wait.
void note_buffer_delivered(RecorderState& recorder);

// The sound server has a new input: a source appeared (a server that came back brings
// its sources anew), or the default source changed. Wakes "koru-audio", which opens
// the stream again while it is not running. Any thread; only a short lock.
void sound_input_changed(RecorderState& recorder);

// The capture's side of the recorder for as long as `keep_running` answers true
// (checked at every wake-up; a take's begin and a new input wake it, see
// TakeBeginSignal): opens the stream, keeps the take's spare blocks topped up, and
// while the stream is not running opens it again, at most once a second: when a take
// begins while it holds no stream (it never opened, or it stopped), so that a
// microphone that appears later is used without a restart, and when the sound server
// has a new input while the stream has not delivered (a stream still waiting for its
// first buffer is given up for the new one), so that the take after it records from
// its first moment. Each failed try writes "[audio] ストリーム起動失敗: ...（マイク確認は
// Windows 実機で）" to standard error and keeps its text in the recorder's
// `capture_failure`; each opened stream's first buffer is told on standard output as
// "[audio] 入力ストリームが動き始めました". The recorder's `capture` is opening during
// each try and until the opened stream's first buffer, running from that buffer on,
// unavailable after a failed try or a stop.
void run_capture(const SharedRecorder& recorder, platform::AudioCapture& capture,
                 const std::function<bool()>& keep_running);

// Body of "koru-audio": run_capture for the life of the process.
void audio_thread(SharedRecorder recorder, platform::AudioCapture& capture);

}  // namespace koru
