// What the two workers use besides their job: the injector that types text into the
// focused program and the protection that seals the API key when a learned rule is
// saved. The running program passes the system's own (system_pipeline_deps); tests
// pass fakes. Both must outlive every worker (the system ones live for the process).
#pragma once

#include "inject/inject.h"
#include "platform/data_protection.h"

namespace koru {

struct PipelineDeps {
    TextInjector* injector = nullptr;
    DataProtection* protection = nullptr;
};

// The system text injector and the system data protection.
PipelineDeps system_pipeline_deps();

}  // namespace koru
