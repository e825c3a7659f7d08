// A fresh data directory for the engine runner's tests, with helpers that put engine
// programs, models and a take's WAV file in place. One per test.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/tone_wav.h"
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

}  // namespace koru::testing
