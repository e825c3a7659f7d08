// Where the tests find the real speech engine and the tool that writes fixed-phrase
// models. scripts/test builds whisper-cli once and names it in KORU_TEST_WHISPER_CLI;
// the model tool sits in the shared test data beside the checkout.
// Header-only: KORU_SOURCE_DIR is defined for each test program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace koru::testing {

// The real whisper-cli, when this test run has one.
inline std::optional<std::filesystem::path> real_whisper_cli() {
    const char* path = std::getenv("KORU_TEST_WHISPER_CLI");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::filesystem::path(path);
}

// make_fixed_text_model.py of the shared test data; a worktree kept one level deeper
// finds it one more level up.
inline std::filesystem::path fixed_text_model_maker() {
    const std::filesystem::path beside(KORU_SOURCE_DIR "/../shared/testdata/make_fixed_text_model.py");
    if (std::filesystem::exists(beside)) return beside;
    return std::filesystem::path(KORU_SOURCE_DIR "/../../shared/testdata/make_fixed_text_model.py");
}

}  // namespace koru::testing
