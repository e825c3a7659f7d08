// A fresh data directory for the engine runner's tests, with helpers that put engine
// programs, models and a take's WAV file in place. One per test.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace koru::testing {

class EngineHome {
public:
    std::filesystem::path data_dir() const { return home_.data_dir(); }
    std::filesystem::path root() const { return home_.path(); }

    // Copies `program` (by default the stand-in engine) to data_dir / relative, executable.
    std::filesystem::path install_engine(const std::filesystem::path& relative,
                                         std::filesystem::path program = KORU_STAND_IN_WHISPER) {
        const auto target = data_dir() / relative;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
        return target;
    }

    // Writes data_dir / "models" / ("ggml-" + name + ".bin") with the given bytes.
    std::filesystem::path add_model(const std::string& name, const std::string& bytes = "model") {
        const auto target = data_dir() / "models" / ("ggml-" + name + ".bin");
        std::filesystem::create_directories(target.parent_path());
        write_file_bytes(target, bytes);
        return target;
    }

    // Creates data_dir / relative (and its parents) as a small regular file.
    std::filesystem::path touch(const std::filesystem::path& relative) {
        const auto target = data_dir() / relative;
        std::filesystem::create_directories(target.parent_path());
        write_file_bytes(target, "x");
        return target;
    }

private:
    TempHome home_;
};

// A mono 16-bit WAV file at 16 kHz holding `seconds` of a quiet 440 Hz tone.
inline std::string tone_wav_bytes(double seconds) {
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
    u16(1);          // PCM
    u16(1);          // mono
    u32(rate);
    u32(rate * 2);   // bytes per second
    u16(2);          // bytes per frame
    u16(16);         // bits per sample
    out += "data";
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double s = 0.1 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / rate);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0))));
    }
    return out;
}

}  // namespace koru::testing
