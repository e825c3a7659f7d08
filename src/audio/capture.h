// Opening the microphone once for the whole run. audio_thread is the body of
// "koru-audio": it opens the default input device, stores its name and rate in the
// recorder, starts the always-open input stream and then parks for good.
#pragma once

#include <memory>

#include "state/app_state.h"
#include "platform/audio_capture.h"
#include "util/result.h"

namespace koru {

// Steps up to and including the start of the stream; the running stream, or the
// failure text. The stream must be kept alive for buffers to keep arriving.
Result<std::unique_ptr<platform::InputStream>> open_capture(const SharedRecorder& recorder,
                                                            platform::AudioCapture& capture);

// Opens the capture and never returns while it runs; the failure text otherwise.
UserError start_capture(const SharedRecorder& recorder, platform::AudioCapture& capture);

// Body of "koru-audio": start_capture, and on failure the
// "[audio] ストリーム起動失敗: ..." line on standard error and the failure text in the
// recorder's `capture_failure`; the thread then ends.
void audio_thread(SharedRecorder recorder, platform::AudioCapture& capture);

}  // namespace koru
