/*
 * Finds the engine program and a model file under the data directory and turns what it finds into
 * a lookup result or a label. find_engine_exe tries "bin-cuda" and then "bin" through program_in,
 * which looks at a folder's top for each name in kEngineProgramNames and then at its direct
 * subfolders in sorted order. resolve_engine_and_model and engine_label each repeat the engine
 * search and the model check on every call, so the answers follow the disk as it is now.
 * is_gpu_engine judges the build from the components of the path that was found.
 */
#include "engine/locate.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/data_dir.h"
#include "util/path_text.h"

namespace koru {
namespace fs = std::filesystem;
namespace {

bool is_regular_file_here(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links; anything unreadable is "not a file"
}

// Names are tried in kEngineProgramNames order, so "whisper-cli.exe" is returned over "main" in
// the same folder.
std::optional<fs::path> program_at_top_of(const fs::path& folder) {
    for (std::string_view name : kEngineProgramNames) {
        fs::path candidate = folder / fs::path(std::string(name));
        if (is_regular_file_here(candidate)) return candidate;
    }
    return std::nullopt;
}

// The folder's own top always wins over any subfolder, and the search goes only one level down.
std::optional<fs::path> program_in(const fs::path& folder) {
    if (auto top = program_at_top_of(folder)) return top;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;  // missing or unreadable: the next folder is tried
    std::vector<fs::path> subfolders;
    // An iteration error ends the scan but keeps the subfolders gathered so far; an entry whose
    // type cannot be read is skipped.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) subfolders.push_back(it->path());
    }
    // Names compare as bytes, which for UTF-8 names is their code-point order
    // ("Release" before "bin").
    std::sort(subfolders.begin(), subfolders.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& sub : subfolders) {
        if (auto found = program_at_top_of(sub)) return found;
    }
    return std::nullopt;
}

// The name is checked first, so a name with "/" or ".." is reported as absent without touching the
// disk.
bool model_file_present(std::string_view model) {
    if (!is_model_file_name(model)) return false;
    std::error_code ec;
    return fs::exists(model_path(model), ec);  // a folder of that name passes
}

// Only ASCII letters are folded; every other byte, UTF-8 included, must match exactly, so
// "BIN-CUDA" equals "bin-cuda".
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> find_engine_exe() {
    const fs::path base = data_dir();
    // The CUDA build is taken whenever one is present, even if "bin" also holds a program.
    for (const char* folder : {"bin-cuda", "bin"}) {
        if (auto found = program_in(base / folder)) return found;
    }
    return std::nullopt;
}

fs::path model_path(std::string_view model) {
    std::string file = "ggml-";
    file += model;
    file += ".bin";
    return data_dir() / "models" / fs::path(file);
}

bool is_model_file_name(std::string_view model) {
    // The separator set is given length 3 so the NUL counts; a plain literal would end at it.
    // "large-v3" passes, while "a/b", "..\x" and even "a..b" are refused.
    return model.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           model.find("..") == std::string_view::npos;
}

Result<EngineAndModel> resolve_engine_and_model(std::string_view model) {
    auto engine = find_engine_exe();
    if (!engine) return Err(fmt::format("whisper-cli が見つかりません（{} に配置）", (data_dir() / "bin").string()));
    fs::path model_file = model_path(model);
    // The path is built before the check so the message can name it.
    if (!model_file_present(model)) return Err("モデルが見つかりません: " + model_file.string());
    return EngineAndModel{std::move(*engine), std::move(model_file)};
}

bool is_gpu_engine(const fs::path& engine) {
    // Every component is checked, so a program in "bin-cuda/Release" counts as GPU.
    for (const auto& component : engine) {
        if (ascii_iequals(path_utf8(component), "bin-cuda")) return true;
    }
    return false;
}

std::string engine_label(std::string_view model) {
    auto engine = find_engine_exe();
    // Without an engine the model is not checked at all.
    if (!engine) return "未設定";
    std::string label = is_gpu_engine(*engine) ? "GPU (CUDA)" : "CPU";
    if (!model_file_present(model)) label += "（モデル未取得）";
    return label;
}

}  // namespace koru
