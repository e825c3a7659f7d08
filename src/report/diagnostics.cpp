/*
 * Builds the diagnostics record from the caller's four texts, the machine readings and the
 * recent-event buffer, and renders it as JSON in a fixed key order. snapshot_diagnostics ties the
 * steps together: it copies the settings, reads the device name, collects the record, then masks
 * the configured API key in every text. Each lock is taken and released separately, so no two are
 * held at once.
 */
#include "report/diagnostics.h"

#include "config/version.h"
#include "engine/locate.h"
#include "util/recent_events.h"
#include "util/secret_mask.h"
#include "util/unicode.h"

namespace koru {

Diagnostics collect_diagnostics_from(std::string backend, std::string model, std::string language,
                                     std::string microphone, const platform::SystemReadings& system) {
    Diagnostics d;
    d.app_version = std::string(build_version::kText);
    d.os = system.os;
    // Zero logical processors means the readings are missing, so the whole CPU text becomes
    // "unknown" instead of a brand followed by "(0 cores)".
    if (system.logical_processors == 0) {
        d.cpu = "unknown";
    } else {
        d.cpu = std::string(trim_unicode(system.cpu_brand)) + " (" + std::to_string(system.logical_processors) +
                " cores)";
    }
    // Shifting by 30 floors the byte count to whole GiB: 17,000,000,000 bytes gives 15.
    d.memory_gb = system.total_memory_bytes >> 30;
    d.backend = std::move(backend);
    d.model = std::move(model);
    d.language = std::move(language);
    d.microphone = std::move(microphone);
    d.recent_events = recent_events_snapshot();
    return d;
}

Diagnostics collect_diagnostics(std::string backend, std::string model, std::string language,
                                std::string microphone) {
    return collect_diagnostics_from(std::move(backend), std::move(model), std::move(language), std::move(microphone),
                                    platform::read_system());
}

Result<std::string> microphone_name(RecorderState& recorder) {
    auto guard = recorder.device_name.lock();
    if (guard.poisoned()) return UserError{"デバイス名ロック失敗"};
    return std::string(*guard);
}

Result<Diagnostics> snapshot_diagnostics(const AppState& state) {
    Settings copy;
    {
        auto guard = state.settings->lock();
        if (guard.poisoned()) return UserError{"設定ロック失敗"};
        copy = *guard;
    }
    std::string backend = engine_label(copy.model);
    auto microphone = microphone_name(*state.recorder);
    if (!microphone) return UserError{microphone.error()};
    Diagnostics d = collect_diagnostics(std::move(backend), std::move(copy.model), std::move(copy.language),
                                        std::move(*microphone));
    // Masking runs after collection so the key is also removed from the recent-event lines and the
    // device name. The key is trimmed to match the form in which it is sent.
    mask_secret_in(d, trim_unicode(copy.ai.api_key));
    return d;
}

void mask_secret_in(Diagnostics& d, std::string_view key) {
    // With no configured key, the record is left as it is.
    if (key.empty()) return;
    for (std::string* text : {&d.app_version, &d.os, &d.cpu, &d.backend, &d.model, &d.language, &d.microphone})
        *text = mask_secret(*text, key);
    for (std::string& line : d.recent_events) line = mask_secret(line, key);
}

nlohmann::ordered_json diagnostics_json(const Diagnostics& d) {
    nlohmann::ordered_json j;
    j["app_version"] = d.app_version;
    j["os"] = d.os;
    j["cpu"] = d.cpu;
    j["memory_gb"] = d.memory_gb;
    j["backend"] = d.backend;
    j["model"] = d.model;
    j["language"] = d.language;
    j["microphone"] = d.microphone;
    j["recent_events"] = d.recent_events;
    return j;
}

}  // namespace koru
