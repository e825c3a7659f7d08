#include "pipeline/worker_launcher.h"

#include "pipeline/correction_worker.h"
#include "pipeline/dictation_worker.h"

namespace koru {

std::shared_ptr<ThreadWorkerLauncher> make_worker_launcher(PipelineDeps deps) {
    return std::make_shared<ThreadWorkerLauncher>(
        [deps](DictationJob job) { dictation_worker(std::move(job), deps); },
        [deps](CorrectionJob job) { correction_worker(std::move(job), deps); });
}

}  // namespace koru
