#include "pipeline/pipeline_deps.h"

#include <nlohmann/json.hpp>

namespace koru {

PipelineDeps system_pipeline_deps() {
    PipelineDeps deps;
    deps.injector = &system_text_injector();
    deps.protection = &system_data_protection();
    return deps;
}

std::string json_string_payload(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace koru
