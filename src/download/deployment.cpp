#include "download/deployment.h"

#ifndef KORU_ENGINE_RELEASE_BASE
#define KORU_ENGINE_RELEASE_BASE "https://github.com/ggml-org/whisper.cpp/releases/download"
#endif
#ifndef KORU_MODEL_FILE_BASE
#define KORU_MODEL_FILE_BASE "https://huggingface.co/ggerganov/whisper.cpp/resolve/main"
#endif
// Windows builds of the release; not installable on this system, so empty by default.
#ifndef KORU_ENGINE_ARCHIVE_CPU
#define KORU_ENGINE_ARCHIVE_CPU ""
#endif
#ifndef KORU_ENGINE_ARCHIVE_GPU
#define KORU_ENGINE_ARCHIVE_GPU ""
#endif
// Digests of "whisper-bin-x64.zip" and "whisper-cublas-12.4.0-bin-x64.zip" of v1.9.1,
// as published by public sources (not confirmable from the build network).
#ifndef KORU_ENGINE_SHA256_CPU
#define KORU_ENGINE_SHA256_CPU "7d8be46ecd31828e1eb7a2ecdd0d6b314feafd82163038ab6092594b0a063539"
#endif
#ifndef KORU_ENGINE_SHA256_GPU
#define KORU_ENGINE_SHA256_GPU "106a2030eff8998e4ef320fe72e263a78449e9040386ee27c41ea80b001b601b"
#endif

namespace koru {

EngineSource engine_source(bool gpu) {
    if (gpu) return {KORU_ENGINE_RELEASE_BASE, KORU_ENGINE_ARCHIVE_GPU, KORU_ENGINE_SHA256_GPU};
    return {KORU_ENGINE_RELEASE_BASE, KORU_ENGINE_ARCHIVE_CPU, KORU_ENGINE_SHA256_CPU};
}

std::string model_file_base() { return KORU_MODEL_FILE_BASE; }

}  // namespace koru
