// The body of the "download_engine" command: fetch the engine archive of the chosen build,
// verify its SHA-256, and unpack it into "bin" or "bin-cuda" of the data directory.
// Runs as a task on the shared pool.
#pragma once

#include "download/deployment.h"
#include "download/download.h"
#include "platform/app_handle.h"
#include "util/result.h"

namespace koru {

// With the configured source of this build; the CPU engine that came with an installed
// koru is copied from there instead (download/bundled_engine.h).
Status download_engine(bool gpu, AppHandle& app);

// With an explicit source (the configured one, or another one in tests).
Status download_engine_from(const EngineSource& source, bool gpu, AppHandle& app,
                            const DownloadOptions& options = {});

}  // namespace koru
