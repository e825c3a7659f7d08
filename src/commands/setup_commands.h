// The bodies of "setup_status" and "model_catalog": what the setup tab needs to know
// about the local engine and the speech models. They only look at the disk (nothing is
// cached, so a download that has just finished shows in the next call). Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "util/guarded.h"
#include "util/result.h"

namespace koru {

// The platform name the setup tab reads to pick its install hints.
inline constexpr const char* kPlatformName = "linux";

struct SetupStatus {
    bool engine_ready = false;
    bool gpu_ready = false;
    bool gpu_pack_available = false;
    bool model_ready = false;
    std::string model;
    std::vector<std::string> installed_models;
    std::string platform;
};

struct ModelInfo {
    std::string name;
    std::string label;
    std::uint32_t size_mb = 0;
    bool installed = false;
};

// The readiness record. Fails only with "設定ロック失敗" when the settings lock is
// poisoned. A GPU build is offered only when this build names a GPU engine archive
// and its digest (without them the download cannot be installed).
Result<SetupStatus> setup_status_body(Guarded<Settings>& settings);

// The five catalogue models, each marked installed or not.
std::vector<ModelInfo> model_catalog_body();

// The JSON forms, keys in declaration order.
nlohmann::ordered_json setup_status_json(const SetupStatus& status);
nlohmann::ordered_json model_catalog_json(const std::vector<ModelInfo>& models);

}  // namespace koru
