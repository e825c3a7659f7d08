#include "pipeline/worker_launcher.h"

#include <exception>

#include "pipeline/correction_worker.h"
#include "pipeline/dictation_worker.h"
#include "util/log.h"

namespace koru {
namespace {

// A failure inside a worker ends that worker alone: an exception leaving a thread's
// body would end the whole process. A lock it held on the way out is left poisoned,
// which the other users of that lock already handle.
template <class Body>
void run_to_end(const char* area, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        log_error(area, std::string("処理を中断しました: ") + e.what());
    } catch (...) {
        log_error(area, "処理を中断しました");
    }
}

}  // namespace

std::shared_ptr<ThreadWorkerLauncher> make_worker_launcher(PipelineDeps deps) {
    return std::make_shared<ThreadWorkerLauncher>(
        [deps](DictationJob job) { run_to_end("pipeline", [&] { dictation_worker(std::move(job), deps); }); },
        [deps](CorrectionJob job) { run_to_end("correction", [&] { correction_worker(std::move(job), deps); }); });
}

}  // namespace koru
