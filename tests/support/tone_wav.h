// Test sound: a sine tone as a 16 kHz mono 16-bit WAV file (the form the engine reads and
// the recorder writes), and the loudness of such a file. Header-only; pure.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace koru::testing {

// `seconds` of a `hz` sine of the given amplitude (0..1).
inline std::string tone_wav_bytes(double seconds, double hz = 440.0, double amplitude = 0.1) {
    const std::uint32_t rate = 16000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t data_bytes = frames * 2;
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);         // PCM
    u16(1);         // mono
    u32(rate);
    u32(rate * 2);  // bytes per second
    u16(2);         // bytes per frame
    u16(16);        // bits per sample
    out += "data";
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double s = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0))));
    }
    return out;
}

// Root mean square of a mono 16-bit WAV file's samples (after its 44-byte header).
inline double rms_of_wav(const std::string& bytes) {
    if (bytes.size() < 44) return 0.0;
    double sum = 0;
    const std::size_t n = (bytes.size() - 44) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const auto lo = static_cast<unsigned char>(bytes[44 + 2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[45 + 2 * i]);
        const double v = static_cast<std::int16_t>(lo | (hi << 8)) / 32767.0;
        sum += v * v;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

}  // namespace koru::testing
