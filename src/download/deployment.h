// Where the engine and the speech models are fetched from. These are deployment
// settings: every value can be set when building (cmake -DKORU_ENGINE_RELEASE_BASE=...,
// see CMakeLists.txt), and the defaults below are the engine project's and the model
// repository's public addresses.
//
// The engine project publishes Windows builds only. A Linux build therefore names no
// engine archive by default, and the setup tab points the user at scripts/install-engine,
// which builds the same release from source.
#pragma once

#include <string>

namespace koru {

inline constexpr const char* kEngineTag = "v1.9.1";

struct EngineSource {
    std::string release_base;  // ends in ".../releases/download"
    std::string archive;       // file name of the archive; empty when none is published here
    std::string sha256;        // expected digest; empty means the archive cannot be verified
};

// The configured source of the CPU (gpu = false) or CUDA (gpu = true) build.
EngineSource engine_source(bool gpu);

// The model repository's main-revision file address (ends in ".../resolve/main").
std::string model_file_base();

}  // namespace koru
