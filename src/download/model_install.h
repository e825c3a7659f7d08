// The body of the "download_model" command: fetch one speech model into the models
// folder and, when the configured model is not installed, switch the setting to it.
// Runs as a task on the shared pool.
#pragma once

#include <string>

#include "config/settings.h"
#include "download/download.h"
#include "platform/app_handle.h"
#include "platform/data_protection.h"
#include "util/guarded.h"
#include "util/result.h"

namespace koru {

// The models the setup tab may fetch, in catalogue order.
inline constexpr const char* kDownloadableModels[] = {"base", "small", "medium", "large-v3", "large-v3-turbo"};

// With the configured model repository and the system's key protection.
Status download_model(const std::string& model, AppHandle& app, Guarded<Settings>& settings);

// With an explicit file base address ("https://.../resolve/main") and key protection.
Status download_model_from(const std::string& file_base, const std::string& model, AppHandle& app,
                           Guarded<Settings>& settings, DataProtection& protection,
                           const DownloadOptions& options = {});

}  // namespace koru
