// The speech engine that came with an installed koru: whisper-cli in libexec/koru
// beside the program's folder (bin/../libexec/koru), with its SHA-256 recorded when the
// program was built. The "download_engine" command copies it into the engine folder
// instead of downloading, on the command's task of the shared pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "util/result.h"

namespace koru {

struct BundledEngine {
    std::filesystem::path file;  // the shipped whisper-cli
    std::string sha256;          // its digest recorded at build time, lowercase hex
};

// The SHA-256 recorded at build time; empty when this build ships no engine.
std::string_view bundled_engine_sha256();

// The engine shipped beside `program_image` (<its folder>/../libexec/koru/whisper-cli),
// when a digest was recorded and the file is there; nothing otherwise.
std::optional<BundledEngine> bundled_engine_beside(const std::filesystem::path& program_image,
                                                   std::string_view sha256);

// The engine shipped with the running program; nothing in a build tree or a build
// without one.
std::optional<BundledEngine> bundled_engine();

// Copies the engine into `folder`/whisper-cli as a download would arrive: through the
// partial file "whisper-cli.part", "download-progress" events of `kind`/`label` whenever
// the whole percent changes, the digest line in the recent events, and a copy whose
// SHA-256 differs from the recorded one is deleted and never takes the engine's place.
// An existing engine is replaced only by the final rename.
Status install_bundled_engine(const BundledEngine& engine, const std::filesystem::path& folder, AppHandle& app,
                              std::string_view kind, std::string_view label);

}  // namespace koru
