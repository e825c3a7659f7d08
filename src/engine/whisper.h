// Running the local speech engine whisper-cli once on a take's WAV file. Called by the
// dictation and spoken-correction workers on their own threads; blocks the caller
// until the engine has ended (or has been stopped at the time limit). Two runs may
// overlap, each with its own process and pipes. Holds no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "util/result.h"

namespace koru {

inline constexpr std::chrono::milliseconds kDefaultEngineTimeLimit{600'000};

// The transcript (possibly empty) or one error text: the lookup's texts, or
// "whisper-cli 実行失敗: {}" / "whisper-cli 異常終了: {}", which are also added to
// recent_events as they are.
Result<std::string> run_whisper_cli(const std::filesystem::path& wav, const Settings& settings);

// How long one engine run may take before it is stopped (600 s unless changed).
void set_engine_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds engine_time_limit();

}  // namespace koru
