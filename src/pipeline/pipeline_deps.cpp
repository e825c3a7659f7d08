/*
 * Builds the production dependencies; stored_key stays null until start-up sets it.
 */
#include "pipeline/pipeline_deps.h"

namespace koru {

PipelineDeps system_pipeline_deps() {
    PipelineDeps deps;
    deps.injector = &system_text_injector();
    deps.protection = &system_data_protection();
    return deps;
}

}  // namespace koru
