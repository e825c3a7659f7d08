// The speech models present in the data directory's "models" folder.
// Called by the model download (under the settings lock) and by the setup commands.
// Any thread; no lock of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace koru {

// data_dir() joined with "models"; not created here.
std::filesystem::path models_dir();

// The names of the installed models: entries named "ggml-" + name + ".bin" whose name
// passes is_model_installed (a regular file after following links, a valid name),
// sorted by their UTF-8 bytes; empty when the folder cannot be read.
std::vector<std::string> list_installed_models();

}  // namespace koru
