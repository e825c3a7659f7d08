// The spoken-correction worker: the body of one "koru-correction" thread, started by
// the key listener when the correction key is released. It recognises the utterance,
// parses it into a pair (wrong text, right text), adds that pair to the replacement
// rules (appended, saved and announced while holding the settings lock), and re-types
// the last dictated text with the correction applied (never followed by Enter).
// It reports only through log lines, "status" texts and one recent_events line.
#pragma once

#include "hotkey/key_listener.h"
#include "pipeline/pipeline_deps.h"

namespace koru {

inline constexpr std::string_view kStatusRecognisingCorrection = "訂正を認識中…";
inline constexpr std::string_view kStatusCorrectionNotUnderstood =
    "訂正を認識できませんでした（例:「ノーションを Notion に」）";

// Handles the one correction take of `job`, then ends.
void correction_worker(CorrectionJob job, const PipelineDeps& deps);

}  // namespace koru
