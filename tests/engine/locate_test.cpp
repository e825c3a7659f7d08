/*
 * Checks how the engine and model are found under the data directory: the search order of
 * find_engine_exe across bin-cuda and bin, how model_path builds a model's file name, the errors
 * resolve_engine_and_model gives, which files and names count as installed models, the text of
 * engine_label, and the path test in is_gpu_engine. None of these lookups takes a directory, yet
 * every expectation is built from home.data_dir(), so each case relies on its own fresh EngineHome
 * being the data directory they read. Cases are table-driven, with SCOPED_TRACE naming the failing
 * row.
 */
#include "engine/locate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_home.h"
#include "support/model_file_kinds.h"
#include "support/platform_differences.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::EngineHome;

// One search layout, built from scratch: folders first, then files, then links, with every path
// relative to the data directory.
struct SearchCase {
    const char* name;
    std::vector<std::string> files;  // regular files, relative to the data directory
    std::vector<std::string> dirs;   // folders
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::string found;               // relative path, "" for none
};

// From the rows: bin-cuda wins over bin whenever it holds any engine at all. Within a folder the
// top level comes before its subfolders, and main.exe beats both plain names. Only one level of
// subfolders is searched, in code-point order, and folder order outranks name order. Example: with
// bin/bin/whisper-cli and bin/Release/main, 'R' (0x52) sorts before 'b' (0x62), so Release is
// searched first and its main wins.
TEST(FindEngineExe, SearchOrder) {
    const std::vector<SearchCase> cases = {
        {"nothing installed", {}, {}, {}, ""},
        {"bin at the top", {"bin/whisper-cli"}, {}, {}, "bin/whisper-cli"},
        {"a subfolder of bin", {"bin/Release/whisper-cli.exe"}, {}, {}, "bin/Release/whisper-cli.exe"},
        {"two levels down is not searched", {"bin/a/b/whisper-cli.exe"}, {}, {}, ""},
        {"any engine under bin-cuda beats bin", {"bin/whisper-cli", "bin-cuda/x/main"}, {}, {}, "bin-cuda/x/main"},
        {"an empty bin-cuda falls through to bin", {"bin/main"}, {"bin-cuda"}, {}, "bin/main"},
        {"whisper-cli.exe before main.exe", {"bin/main.exe", "bin/whisper-cli.exe"}, {}, {}, "bin/whisper-cli.exe"},
        {"the four names in order", {"bin/main", "bin/whisper-cli", "bin/main.exe"}, {}, {}, "bin/main.exe"},
        {"the top of a folder before its subfolders", {"bin/main.exe", "bin/sub/whisper-cli.exe"}, {}, {},
         "bin/main.exe"},
        {"subfolders in code-point order, upper case first", {"bin/bin/whisper-cli", "bin/Release/main"}, {}, {},
         "bin/Release/main"},
        {"subfolder order before name order", {"bin/b/whisper-cli.exe", "bin/a/main"}, {}, {}, "bin/a/main"},
        {"non-ASCII names sort after ASCII", {"bin/\u00e9/main", "bin/z/main"}, {}, {}, "bin/z/main"},
        {"a folder with a program's name does not count", {"bin/main"}, {"bin/whisper-cli"}, {}, "bin/main"},
        {"a folder with a program's name is still a subfolder", {"bin/whisper-cli/main"}, {}, {},
         "bin/whisper-cli/main"},
        {"bin as a plain file", {"bin"}, {}, {}, ""},
        {"a link to a program counts", {"real-engine"}, {"bin"}, {{"bin/whisper-cli", "../real-engine"}},
         "bin/whisper-cli"},
        {"a dangling link does not", {"bin/main"}, {}, {{"bin/whisper-cli", "missing"}}, "bin/main"},
        {"a link to a folder is a subfolder", {"elsewhere/main"}, {"bin"}, {{"bin/linked", "../elsewhere"}},
         "bin/linked/main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home;
        // Folders are made before files so that an empty bin-cuda, or a folder carrying a
        // program's name, exists even when no file lands in it.
        for (const auto& d : c.dirs) fs::create_directories(home.data_dir() / d);
        for (const auto& f : c.files) home.touch(f);
        // Drops the whole case where symlinks cannot be made beside the data directory; the files
        // already placed are simply left behind.
        if (!c.links.empty() && !testing::can_make_symlinks(home.data_dir().parent_path())) continue;
        for (const auto& [link, target] : c.links) {
            fs::create_directories((home.data_dir() / link).parent_path());
            // The target text is read relative to the link's own folder, so "../real-engine" from
            // bin/whisper-cli reaches data_dir/real-engine.
            fs::create_symlink(target, home.data_dir() / link);
        }
        const auto found = find_engine_exe();
        if (c.found.empty()) {
            // The message is streamed only when the expectation fails, which is when a path was
            // found, so it shows which file was picked.
            EXPECT_FALSE(found.has_value()) << found->string();
        } else {
            ASSERT_TRUE(found.has_value());
            // The expected value is the link path itself, not its resolved target, so the search
            // must return paths as it walked them.
            EXPECT_EQ(*found, home.data_dir() / c.found);
        }
    }
}

// No trimming or checking happens here: " small " keeps its spaces and gives "ggml- small .bin".
TEST(ModelPath, InsertsTheNameUnchanged) {
    EngineHome home;
    EXPECT_EQ(model_path("large-v3"), home.data_dir() / "models" / "ggml-large-v3.bin");
    EXPECT_EQ(model_path(" small "), home.data_dir() / "models" / "ggml- small .bin");
}

// The engine error names only the bin folder, even though bin-cuda is searched first.
TEST(ResolveEngineAndModel, NoEngineNamesTheBinFolder) {
    EngineHome home;
    home.add_model("small");
    auto r = resolve_engine_and_model("small");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "whisper-cli が見つかりません（" + (home.data_dir() / "bin").string() + " に配置）");
}

// With an engine present, the failure moves on to the model, and the message carries the model's
// full expected path.
TEST(ResolveEngineAndModel, MissingModelNamesItsPath) {
    EngineHome home;
    home.touch("bin/whisper-cli");
    auto r = resolve_engine_and_model("medium");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "モデルが見つかりません: " + (home.data_dir() / "models" / "ggml-medium.bin").string());
}

// Both paths come back exactly as touch and add_model created them, including the engine's
// bin-cuda/Release subfolder.
TEST(ResolveEngineAndModel, GivesBothPaths) {
    EngineHome home;
    const auto engine = home.touch("bin-cuda/Release/whisper-cli");
    const auto model = home.add_model("small");
    auto r = resolve_engine_and_model("small");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->engine, engine);
    EXPECT_EQ(r->model, model);
}

// One rule for every check: only a regular file, after following links, is a model.
// Anything else would fail every take (a dangling link, a folder) or block the engine
// (a FIFO) while setup said "ready".
TEST(ResolveEngineAndModel, OnlyARegularFileAfterLinksIsAnInstalledModel) {
    // Each kind places a different thing at the model path and states whether it should count. All
    // four checks below must agree with that one flag.
    for (const auto& kind : testing::model_file_kinds()) {
        SCOPED_TRACE(kind.name);
        EngineHome home;
        home.touch("bin/main");
        // model_path only computes the path, so it can be taken before anything exists there.
        const fs::path file = model_path("small");
        fs::create_directories(file.parent_path());
        kind.place(file);
        EXPECT_EQ(is_model_installed("small"), kind.installed);
        auto r = resolve_engine_and_model("small");
        EXPECT_EQ(r.ok(), kind.installed);
        if (!kind.installed) {
            EXPECT_EQ(r.error(), "モデルが見つかりません: " + file.string());
        }
        // With an engine in bin the label is CPU; a model that does not count adds the
        // missing-model suffix.
        EXPECT_EQ(engine_label("small"), kind.installed ? "CPU" : "CPU（モデル未取得）");
    }
}

TEST(ResolveEngineAndModel, ANameThatReachesOutsideTheModelsFolderIsNotInstalled) {
    // Names that climb up, use either separator, or hold a NUL (the explicit length 6 keeps the
    // bytes after it), plus "a..b", which holds ".." without being a path step.
    const std::vector<std::string> names = {"../small", "sub/small", "sub\\small", std::string("sm\0all", 6),
                                            "a..b", ".."};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EngineHome home;
        home.touch("bin/whisper-cli");
        // Make the file the name would reach exist, so only the name keeps it out.
        const auto reached = model_path(name);
        fs::create_directories(reached.parent_path());
        testing::write_file_bytes(reached, "model");
        home.add_model("small");

        // The reached file exists, so the rejection has to come from the name alone, before any
        // file check.
        EXPECT_FALSE(is_model_file_name(name));
        EXPECT_FALSE(is_model_installed(name));
        auto r = resolve_engine_and_model(name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "モデルが見つかりません: " + reached.string());
        EXPECT_EQ(engine_label(name), "CPU（モデル未取得）");
    }
}

// One engine label row: files to touch, the model name asked for, and the label expected.
struct LabelCase {
    const char* name;
    std::vector<std::string> files;
    std::string model;
    std::string label;
};

// Without an engine the label is the fixed unset text, whatever the model; otherwise the engine's
// kind is followed by a suffix when the model is missing.
TEST(EngineLabel, Cases) {
    const std::vector<LabelCase> cases = {
        {"no engine, model present", {"models/ggml-small.bin"}, "small", "未設定"},
        {"no engine, whatever the model", {}, "nothing", "未設定"},
        {"CPU engine and model", {"bin/whisper-cli", "models/ggml-small.bin"}, "small", "CPU"},
        {"CPU engine, model missing", {"bin/whisper-cli"}, "small", "CPU（モデル未取得）"},
        {"engines in both, the CUDA one wins", {"bin/whisper-cli", "bin-cuda/sub/main", "models/ggml-base.bin"},
         "base", "GPU (CUDA)"},
        {"CUDA engine, model missing", {"bin-cuda/main"}, "base", "GPU (CUDA)（モデル未取得）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home;
        for (const auto& f : c.files) home.touch(f);
        EXPECT_EQ(engine_label(c.model), c.label);
    }
}

// A pure string test, so no EngineHome is needed. It is true when any path component equals
// bin-cuda ignoring ASCII case. A near miss such as bin-cuda2, xbin-cuda, or a file named
// bin-cuda.exe does not count, while a bare "bin-cuda" does.
TEST(IsGpuEngine, ComponentEqualsBinCudaIgnoringAsciiCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/home/u/.koru/bin-cuda/whisper-cli", true},
        {"/home/u/.koru/BIN-CUDA/whisper-cli", true},
        {"/home/u/.koru/Bin-Cuda/Release/main", true},
        {"bin-cuda", true},
        {"/home/u/.koru/bin-cuda2/whisper-cli", false},
        {"/home/u/.koru/xbin-cuda/whisper-cli", false},
        {"/home/u/.koru/bin/whisper-cli", false},
        {"/home/u/.koru/bin/bin-cuda.exe", false},
    };
    for (const auto& [path, gpu] : cases) EXPECT_EQ(is_gpu_engine(path), gpu) << path;
}

}  // namespace
}  // namespace koru
