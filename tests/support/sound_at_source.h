// Whether sound is reaching the sound server's default source, the one the program
// under test records from: a recorder of the test's own (parec) reads that source, and
// the wait ends once the latest tenth of a second it read is as loud as asked. An idle
// null sink is slow to deliver its first buffer; a test that needs a take full of a
// tone waits for this before the key goes down, not for a fixed time.
// POSIX only (the Linux test services); called on the test's own thread.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::testing {

// Waits up to `limit` for the default source to carry sound whose RMS (1.0 = full
// scale) is at least `rms`. `scratch` is a folder of the test's where the recording goes.
inline bool wait_for_sound_at_default_source(const std::filesystem::path& scratch, double rms,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    constexpr std::size_t kStretch = 1600;  // 0.1 s of 16-bit mono samples at 16 kHz
    const std::filesystem::path recording = scratch / "default-source.raw";
    ChildProcess recorder({"sh", "-c",
                           "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 > \"$1\"",
                           "sh", recording.string()});
    if (!recorder.started()) return false;
    const auto loud = [&] {
        const std::string bytes = read_file_bytes(recording);
        if (bytes.size() < 2 * kStretch) return false;
        double sum = 0;
        const char* at = bytes.data() + (bytes.size() / 2 - kStretch) * 2;
        for (std::size_t i = 0; i < kStretch; ++i) {
            std::int16_t sample = 0;
            std::memcpy(&sample, at + 2 * i, 2);
            const double x = sample / 32768.0;
            sum += x * x;
        }
        return std::sqrt(sum / kStretch) >= rms;
    };
    return wait_until(loud, limit, std::chrono::milliseconds(20));
}

}  // namespace koru::testing
