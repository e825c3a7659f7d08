/*
 * Downloads one catalogue model into the models folder and, when the configured model is not
 * installed, switches the setting to it, saves it and announces the change. Only names from
 * kDownloadableModels are accepted.
 */
#include "download/model_install.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "config/settings_file.h"
#include "download/deployment.h"
#include "download/installed_models.h"
#include "engine/locate.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/recent_events.h"

namespace koru {

Status download_model(const std::string& model, AppHandle& app, Guarded<Settings>& settings) {
    return download_model_from(model_file_base(), model, app, settings, system_data_protection());
}

Status download_model_from(const std::string& file_base, const std::string& model, AppHandle& app,
                           Guarded<Settings>& settings, DataProtection& protection, const DownloadOptions& options) {
    // Only catalogue names reach the address and the file name below.
    if (std::find(std::begin(kDownloadableModels), std::end(kDownloadableModels), model) ==
        std::end(kDownloadableModels))
        return Err("未知のモデルです: " + model);

    // Example: model "base" gives file_base + "/ggml-base.bin?download=true".
    const std::string url = file_base + "/ggml-" + model + ".bin?download=true";
    const std::filesystem::path folder = models_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err("保存先を作れません: " + os_error_text(ec));
    const std::filesystem::path destination = folder / ("ggml-" + model + ".bin");
    // No digest is expected for models, so any complete 2xx reply is kept.
    if (auto st = download_with_progress(app, url, destination, "model", model, std::nullopt, options); !st) return st;
    push_recent_event("download: モデル " + model + " を取得");

    Settings announced;
    {
        auto guard = settings.lock();
        // A poisoned lock is an invariant breach: end this task rather than touch the record.
        if (guard.poisoned()) return Err("設定ロック失敗");
        // The configured model counts by the engine runner's own rule (the installed
        // list follows it too).
        if (is_model_installed(guard->model)) return {};
        guard->model = model;
        // A failed save is only logged; the switched model stays in memory and is still announced.
        if (auto st = save_settings(*guard, protection); st) {
            log_info("config", "使用モデルを " + model + " に切り替えました");
        } else {
            log_error("config", "モデル切り替えの保存に失敗: " + st.error());
        }
        // Copied under the lock so the event is sent after the lock is released.
        announced = *guard;
    }
    (void)emit_settings_changed(app, std::move(announced));
    return {};
}

}  // namespace koru
