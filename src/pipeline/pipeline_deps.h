// What the two workers use besides their job: the injector that types text into the
// focused program and the protection that seals the API key when a learned rule is
// saved. The running program passes the system's own (system_pipeline_deps); tests
// pass fakes. Both must outlive every worker (the system ones live for the process).
#pragma once

#include <string>
#include <string_view>

#include "inject/inject.h"
#include "platform/data_protection.h"

namespace koru {

struct PipelineDeps {
    TextInjector* injector = nullptr;
    DataProtection* protection = nullptr;
};

// The system text injector and the system data protection.
PipelineDeps system_pipeline_deps();

// `text` as a JSON string payload (bytes that are not UTF-8 become U+FFFD).
std::string json_string_payload(std::string_view text);

}  // namespace koru
