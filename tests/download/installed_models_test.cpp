#include "download/installed_models.h"

#include <gtest/gtest.h>

#include "support/model_file_kinds.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;

TEST(InstalledModels, NamesBetweenPrefixAndSuffixInByteOrder) {
    testing::TempHome home;
    EXPECT_EQ(models_dir(), home.data_dir() / "models");
    EXPECT_TRUE(list_installed_models().empty()) << "missing folder lists nothing";

    fs::create_directories(models_dir());
    for (const char* name : {"ggml-small.bin", "ggml-base.bin", "ggml-large-v3.bin", "ggml-large-v3-turbo.bin",
                             "ggml-medium.part", "ggml-Small.bin", "GGML-small.bin", "ggml-small.BIN", "small.bin",
                             "ggml-.bi", "ggml-.bin"})
        testing::write_file_bytes(models_dir() / name, "");
    std::vector<std::string> expected{"", "Small", "base", "large-v3", "large-v3-turbo", "small"};
    // Where letter case does not tell names apart, "ggml-Small.bin" is the file made first.
    if (!testing::names_are_case_sensitive(models_dir())) expected.erase(expected.begin() + 1);
    EXPECT_EQ(list_installed_models(), expected);
}

// The list follows the engine runner's rule, so it never shows a model a take refuses.
TEST(InstalledModels, OnlyRegularFilesAfterLinksAreListed) {
    for (const auto& kind : testing::model_file_kinds()) {
        SCOPED_TRACE(kind.name);
        testing::TempHome home;
        fs::create_directories(models_dir());
        kind.place(models_dir() / "ggml-small.bin");
        EXPECT_EQ(list_installed_models(), kind.installed ? std::vector<std::string>{"small"} : std::vector<std::string>{});
    }
    // A name the engine runner would never take ("..") is not listed either.
    testing::TempHome home;
    fs::create_directories(models_dir());
    testing::write_file_bytes(models_dir() / "ggml-...bin", "");
    EXPECT_TRUE(list_installed_models().empty());
}

TEST(InstalledModels, AModelsPathThatIsAFileListsNothing) {
    testing::TempHome home;
    fs::create_directories(home.data_dir());
    testing::write_file_bytes(models_dir(), "not a folder");
    EXPECT_TRUE(list_installed_models().empty());
}

}  // namespace
}  // namespace koru
