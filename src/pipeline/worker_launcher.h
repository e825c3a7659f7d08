// Wiring the two workers for the running program. The start-up code calls
// make_worker_launcher() once and puts the result into the key listener's
// KeyListenerDeps::workers; every main take then runs dictation_worker on a new
// "koru-pipeline" thread and every correction take correction_worker on a new
// "koru-correction" thread. The application handle and the AppState handles travel
// in each job (the key listener fills them in), so the launcher only adds what the
// jobs do not carry: by default the system text injector and data protection.
// A worker that fails with an exception writes one "[pipeline] 処理を中断しました: ..."
// (or "[correction] ...") line to standard error and ends; the program runs on.
#pragma once

#include <memory>

#include "hotkey/key_listener.h"
#include "pipeline/pipeline_deps.h"

namespace koru {

std::shared_ptr<ThreadWorkerLauncher> make_worker_launcher(PipelineDeps deps = system_pipeline_deps());

}  // namespace koru
