#include "download/installed_models.h"

#include <algorithm>

#include "config/data_dir.h"
#include "engine/locate.h"
#include "util/unicode.h"

namespace koru {

std::filesystem::path models_dir() { return data_dir() / "models"; }

std::vector<std::string> list_installed_models() {
    constexpr std::string_view prefix = "ggml-", suffix = ".bin";
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(models_dir(), ec);
    if (ec) return names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_lossy(it->path().filename().string());
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        std::string model = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // The same rule the engine runner applies, so no model is listed that a take
        // would then refuse (a dangling link, a folder, a FIFO).
        if (!is_model_installed(model)) continue;
        names.push_back(std::move(model));
    }
    std::stable_sort(names.begin(), names.end());
    return names;
}

}  // namespace koru
