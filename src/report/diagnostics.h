// The diagnostics record a problem report carries, and the preview the report tab
// shows: program version, OS, processor, memory, engine variant, model, language,
// microphone and the recent-event lines. Built afresh from live readings on every call:
// on the main thread for "get_diagnostics", on a pool task for a report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "platform/system_info.h"
#include "util/result.h"

namespace koru {

struct Diagnostics {
    std::string app_version;
    std::string os;
    std::string cpu;
    std::uint64_t memory_gb = 0;
    std::string backend;
    std::string model;
    std::string language;
    std::string microphone;
    std::vector<std::string> recent_events;
};

// The record from the four texts and the given readings of the machine.
Diagnostics collect_diagnostics_from(std::string backend, std::string model, std::string language,
                                     std::string microphone, const platform::SystemReadings& system);

// The same with this machine's readings.
Diagnostics collect_diagnostics(std::string backend, std::string model, std::string language,
                                std::string microphone);

// The capture device's name as the recorder holds it; fails when its lock is poisoned.
Result<std::string> microphone_name(RecorderState& recorder);

// Copies the settings and the device name (one lock at a time) and collects the rest,
// with the configured API key masked in every text (a second line behind the AI
// module's own masking: a line may come from anywhere).
// Fails only on a poisoned lock, which its callers treat as an invariant breach.
Result<Diagnostics> snapshot_diagnostics(const AppState& state);

// Every text of the record with `key` masked as in error texts (util/secret_mask.h).
void mask_secret_in(Diagnostics& d, std::string_view key);

// Keys in the record's order ("memory_gb" an integer, "recent_events" an array).
nlohmann::ordered_json diagnostics_json(const Diagnostics& d);

}  // namespace koru
