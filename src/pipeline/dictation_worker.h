// The dictation worker: the body of one "koru-pipeline" thread, started by the key
// listener for every main take that ends. It recognises the take, cleans the
// transcript, optionally has it tidied by the AI formatting (blocking its own thread
// on the shared task pool), types it into the focused program, remembers it as the
// last text and stores it in the history. It reports only through log lines,
// recent_events lines and the events "status", "transcription", "ai-error" and
// "history-changed". It works on its job's copy of the settings; it takes the settings
// lock only when formatting is on and that copy has no key (it may have been made while
// start-up was still opening the stored key, PipelineDeps::stored_key).
#pragma once

#include "hotkey/key_listener.h"
#include "pipeline/pipeline_deps.h"

namespace koru {

inline constexpr std::string_view kStatusRecognising = "認識中…";
inline constexpr std::string_view kStatusFormatting = "AI整形中…";

// Handles the one take of `job`, then ends; `deps` as in PipelineDeps.
void dictation_worker(DictationJob job, const PipelineDeps& deps);

}  // namespace koru
