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

// A recorder of the test's own (parec) on the default source, 16-bit mono at 16 kHz,
// for as long as it lives. What it has read tells the test what the sound server has
// delivered to anyone recording from that source, the program under test among them.
class DefaultSourceRecorder {
public:
    static constexpr int kRate = 16000;

    // `scratch` is a folder of the test's where the recording goes.
    explicit DefaultSourceRecorder(const std::filesystem::path& scratch)
        : recording_(scratch / "default-source.raw"),
          recorder_({"sh", "-c", "exec parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 > \"$1\"",
                     "sh", recording_.string()}) {}

    bool started() const { return recorder_.started(); }

    // Seconds of sound read so far.
    double seconds() const { return static_cast<double>(read_file_bytes(recording_).size() / 2) / kRate; }

    // The RMS (1.0 = full scale) of the latest tenth of a second read, or -1 before
    // there is that much.
    double latest_rms() const {
        constexpr std::size_t kStretch = kRate / 10;
        const std::string bytes = read_file_bytes(recording_);
        if (bytes.size() < 2 * kStretch) return -1;
        double sum = 0;
        const char* at = bytes.data() + (bytes.size() / 2 - kStretch) * 2;
        for (std::size_t i = 0; i < kStretch; ++i) {
            std::int16_t sample = 0;
            std::memcpy(&sample, at + 2 * i, 2);
            const double x = sample / 32768.0;
            sum += x * x;
        }
        return std::sqrt(sum / kStretch);
    }

private:
    std::filesystem::path recording_;
    ChildProcess recorder_;
};

// Waits up to `limit` for the default source to carry sound whose RMS (1.0 = full
// scale) is at least `rms`. `scratch` is a folder of the test's where the recording goes.
inline bool wait_for_sound_at_default_source(const std::filesystem::path& scratch, double rms,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    DefaultSourceRecorder recorder(scratch);
    if (!recorder.started()) return false;
    return wait_until([&] { return recorder.latest_rms() >= rms; }, limit, std::chrono::milliseconds(20));
}

}  // namespace koru::testing
