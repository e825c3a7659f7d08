// Where the speech engine and its models are: the engine program under the data
// directory's "bin-cuda" or "bin", the model file under "models", and the label of the
// engine build for diagnostics. Only reads the file system; nothing is cached, so an
// engine or model installed while the program runs is seen by the next call.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace koru {

// The engine program names, tried in this order in every folder searched.
inline constexpr std::string_view kEngineProgramNames[] = {"whisper-cli.exe", "main.exe", "whisper-cli", "main"};

// The engine program: in "bin-cuda", then "bin", each at its top and then in its
// subfolders one level down in code-point order of their names. Only regular files
// count (links followed). Nothing found: no result.
std::optional<std::filesystem::path> find_engine_exe();

// data_dir / "models" / ("ggml-" + model + ".bin"), the name inserted unchanged.
// Builds the path only; does not look at the disk.
std::filesystem::path model_path(std::string_view model);

// True when the model name can only name a file inside "models": no "/", "\", NUL
// or "..". Any other name is treated as a model that is not installed.
bool is_model_file_name(std::string_view model);

// The one rule for "this model is installed", used by every check that decides it
// (set-up status, the installed list, the engine runner, the start-up check): the name
// is a file name (is_model_file_name) and its model file is, after following links, a
// regular file. A dangling link, a folder or a FIFO of that name is not a model: the
// engine would fail on it, or block reading a FIFO.
bool is_model_installed(std::string_view model);

struct EngineAndModel {
    std::filesystem::path engine;
    std::filesystem::path model;
};

// The engine program and the model file for a model name, or
// "whisper-cli が見つかりません（{data_dir/bin} に配置）" / "モデルが見つかりません: {model path}"
// when the model is not installed (is_model_installed).
Result<EngineAndModel> resolve_engine_and_model(std::string_view model);

// True when a component of the path is "bin-cuda", ignoring ASCII letter case.
bool is_gpu_engine(const std::filesystem::path& engine);

// "未設定" without an engine; else "GPU (CUDA)" or "CPU", followed by "（モデル未取得）"
// when `model` is not installed (is_model_installed). Cannot fail.
std::string engine_label(std::string_view model);

}  // namespace koru
