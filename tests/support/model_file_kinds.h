// The kinds of entry that can stand where a model file belongs, for the tests of the
// one "is this model installed" rule: only a regular file (directly or through a link)
// is a model. Used from any test thread.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/platform_differences.h"
#include "support/temp_home.h"

namespace koru::testing {

struct ModelFileKind {
    const char* name;
    bool installed;
    void (*place)(const std::filesystem::path& model_file);
    bool needs_links = false;
};

// The kinds this system can make: links where the file system has them, FIFOs on
// POSIX systems only.
inline std::vector<ModelFileKind> model_file_kinds() {
    namespace fs = std::filesystem;
    const std::vector<ModelFileKind> kinds = {
        {"a regular file", true, [](const fs::path& p) { write_file_bytes(p, "model"); }},
        {"a link to a regular file", true,
         [](const fs::path& p) {
             write_file_bytes(p.parent_path() / "real-model-file", "model");
             fs::create_symlink("real-model-file", p);
         },
         true},
        {"a dangling link", false, [](const fs::path& p) { fs::create_symlink("gone.bin", p); }, true},
#ifndef _WIN32
        {"a FIFO", false,
         [](const fs::path& p) {
             if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
         }},
#endif
        {"a folder", false, [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a folder", false,
         [](const fs::path& p) {
             fs::create_directory(p.parent_path() / "a-folder");
             fs::create_directory_symlink("a-folder", p);
         },
         true},
    };
    const bool links = can_make_symlinks(fs::temp_directory_path());
    std::vector<ModelFileKind> usable;
    for (const ModelFileKind& kind : kinds)
        if (links || !kind.needs_links) usable.push_back(kind);
    return usable;
}

}  // namespace koru::testing
