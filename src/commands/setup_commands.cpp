/*
 * Builds the setup page's status and the model catalogue. The status reads the chosen model under
 * the settings lock. It then checks the installed models, the engine executable, the GPU folder
 * and the GPU pack's source after the lock is released. The catalogue marks each fixed row as
 * installed when its name is in the installed list. Both JSON builders emit their keys in a fixed
 * order.
 */
#include "commands/setup_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/data_dir.h"
#include "download/deployment.h"
#include "download/installed_models.h"
#include "engine/locate.h"
#include "commands/settings_commands.h"

namespace koru {
namespace {

struct CatalogRow {
    const char* name;
    const char* label;
    std::uint32_t size_mb;
};

// model_catalog_body answers the rows in this order.
constexpr CatalogRow kModelCatalog[] = {
    {"base", "base（速い・粗い）", 148},
    {"small", "small（バランス・推奨）", 466},
    {"medium", "medium（重い・高精度）", 1500},
    {"large-v3-turbo", "large-v3-turbo（高精度・実用的な速さ）", 1620},
    {"large-v3", "large-v3（最高精度・重い）", 3100},
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool anything_at(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a broken link still counts as present. Any error
    // from the call counts as nothing there.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

Result<SetupStatus> setup_status_body(Guarded<Settings>& settings) {
    SetupStatus status;
    {
        auto guard = settings.lock();
        if (guard.poisoned()) return Err(kSettingsLockFailed);
        status.model = guard->model;
    }
    status.installed_models = list_installed_models();
    status.engine_ready = find_engine_exe().has_value();
    // Only existence is checked, so a plain file named bin-cuda counts as ready just as a folder
    // would.
    status.gpu_ready = anything_at(data_dir() / "bin-cuda");
    const EngineSource gpu_source = engine_source(true);
    // The pack counts as available only when its source gives both an archive and a checksum.
    status.gpu_pack_available = !gpu_source.archive.empty() && !gpu_source.sha256.empty();
    // The engine runner's own rule, so "ready" here means a take can use the model.
    status.model_ready = is_model_installed(status.model);
    status.platform = kPlatformName;
    return status;
}

std::vector<ModelInfo> model_catalog_body() {
    // The installed list is read once per call, not once per row.
    const std::vector<std::string> installed = list_installed_models();
    std::vector<ModelInfo> models;
    for (const CatalogRow& row : kModelCatalog)
        models.push_back({row.name, row.label, row.size_mb, contains(installed, row.name)});
    return models;
}

nlohmann::ordered_json setup_status_json(const SetupStatus& status) {
    // ordered_json keeps insertion order, so engine_ready always comes first and platform last.
    nlohmann::ordered_json j;
    j["engine_ready"] = status.engine_ready;
    j["gpu_ready"] = status.gpu_ready;
    j["gpu_pack_available"] = status.gpu_pack_available;
    j["model_ready"] = status.model_ready;
    j["model"] = status.model;
    j["installed_models"] = status.installed_models;
    j["platform"] = status.platform;
    return j;
}

nlohmann::ordered_json model_catalog_json(const std::vector<ModelInfo>& models) {
    // Starting from an explicit array makes an empty catalogue dump as [] rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ModelInfo& m : models) {
        nlohmann::ordered_json row;
        row["name"] = m.name;
        row["label"] = m.label;
        row["size_mb"] = m.size_mb;
        row["installed"] = m.installed;
        list.push_back(std::move(row));
    }
    return list;
}

}  // namespace koru
