// What the two workers use besides their job: the injector that types text into the
// focused program, the protection that seals the API key when a learned rule is saved,
// and the stored key that start-up may still be opening. The running program passes
// the system's own (system_pipeline_deps, and start-up adds its opening); tests pass
// fakes. All must outlive every worker (the program's live for the process).
#pragma once

#include "config/stored_key_opening.h"
#include "inject/inject.h"
#include "platform/data_protection.h"

namespace koru {

struct PipelineDeps {
    TextInjector* injector = nullptr;
    DataProtection* protection = nullptr;
    // Null when no key is being opened. A take whose copy of the settings was made
    // while the key was still being opened has no key in it: with formatting on, the
    // dictation worker waits for the key, and a learned rule is saved once it is open.
    StoredKeyOpening* stored_key = nullptr;
};

// The system text injector and the system data protection.
PipelineDeps system_pipeline_deps();

}  // namespace koru
