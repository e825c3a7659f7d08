/*
 * Tests finding an engine shipped in an install tree beside the program and copying it into the
 * user's engine folder. The fixture lays out <root>/bin/koru and an engine file of over 700 KiB,
 * and shipped() pairs that file with the SHA-256 of its bytes. install_bundled_engine copies
 * through a .part file, checks the digest, reports download-progress payloads on the recording app
 * handle and records the digest among recent events. Failing installs must leave any existing
 * engine and no .part file behind.
 */
#include "download/bundled_engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <string>

#include "engine/locate.h"
#include "commands/setup_commands.h"
#include "support/platform_differences.h"
#include "support/recording_app_handle.h"
#include "support/sha256_text.h"
#include "support/temp_home.h"
#include "util/recent_events.h"

namespace koru {
namespace {

namespace fs = std::filesystem;

using testing::sha256_hex;

// An install tree as the packages lay it out: <root>/bin/koru and the engine in
// <root>/libexec/koru/whisper-cli.
class BundledEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "bin");
        fs::create_directories(root / "libexec" / "koru");
        testing::write_file_bytes(root / "bin" / "koru", "program");
        // Larger than one read, so the copy reports several steps.
        for (int i = 0; engine_bytes.size() < 700 * 1024; ++i) engine_bytes += "engine block " + std::to_string(i) + "\n";
        testing::write_file_bytes(root / "libexec" / "koru" / "whisper-cli", engine_bytes);
    }
    void TearDown() override { fs::remove_all(root); }

    // The digest is computed from the very bytes written in SetUp, so an install of this engine
    // always passes the check.
    BundledEngine shipped() const { return {root / "libexec" / "koru" / "whisper-cli", sha256_hex(engine_bytes)}; }

    testing::TempHome home;
    fs::path root = testing::make_temp_dir("koru-install-root");
    std::string engine_bytes;
    testing::RecordingAppHandle app;
};

TEST_F(BundledEngineTest, IsFoundBesideTheProgramOnlyWithARecordedDigest) {
    // The digest is passed through unchanged; finding the engine does not check it against the
    // file.
    const auto found = bundled_engine_beside(root / "bin" / "koru", "ab12");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file, root / "libexec" / "koru" / "whisper-cli");
    EXPECT_EQ(found->sha256, "ab12");
    // A build that recorded no digest ships no engine, whatever lies beside it.
    EXPECT_FALSE(bundled_engine_beside(root / "bin" / "koru", ""));
    // A build tree: nothing in ../libexec/koru.
    fs::remove(root / "libexec" / "koru" / "whisper-cli");
    EXPECT_FALSE(bundled_engine_beside(root / "bin" / "koru", "ab12"));
    // The tests run in a build tree: nothing lies beside them, whatever the build recorded.
    EXPECT_FALSE(bundled_engine());
}

TEST_F(BundledEngineTest, CopiesIntoTheEngineFolderWithProgressAndTheEngineIsReady) {
    // No engine is found before the install, so the later find_engine_exe result can only come
    // from this copy.
    ASSERT_FALSE(find_engine_exe());
    const fs::path bin = home.data_dir() / "bin";
    ASSERT_TRUE(install_bundled_engine(shipped(), bin, app, "engine-cpu", "CPU版"));

    EXPECT_EQ(testing::read_file_bytes(bin / "whisper-cli"), engine_bytes);
    // The owner-execute bit is checked only where the platform has POSIX file modes.
    if (testing::kPosixFileModes) {
        EXPECT_NE(fs::status(bin / "whisper-cli").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    EXPECT_FALSE(fs::exists(bin / "whisper-cli.part"));
    EXPECT_EQ(find_engine_exe(), std::optional<fs::path>(bin / "whisper-cli"));
    Guarded<Settings> settings(default_settings());
    // setup_status_body must now report the engine as ready, showing that the copied file is where
    // the setup status looks.
    const auto status = setup_status_body(settings);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->engine_ready);

    const auto progress = app.payloads("download-progress");
    ASSERT_GE(progress.size(), 2u);
    const std::string total = std::to_string(engine_bytes.size());
    // The last payload has received equal to total equal to the byte count and percent at 100, so
    // the copy reports completion even though it is not a network download.
    EXPECT_EQ(progress.back(), R"({"kind":"engine-cpu","label":"CPU版","received":)" + total + R"(,"total":)" + total +
                                   R"(,"percent":100})");
    EXPECT_EQ(recent_events_snapshot().back(), "download: CPU版 sha256=" + sha256_hex(engine_bytes));
}

TEST_F(BundledEngineTest, ReplacesAnOlderEngineAndAcceptsAnUppercaseDigest) {
    const fs::path bin = home.data_dir() / "bin";
    fs::create_directories(bin);
    testing::write_file_bytes(bin / "whisper-cli", "older engine");
    BundledEngine engine = shipped();
    // Upper-casing the hex digest must still match, so the digest comparison ignores letter case.
    for (char& c : engine.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(install_bundled_engine(engine, bin, app, "engine-cpu", "CPU版"));
    EXPECT_EQ(testing::read_file_bytes(bin / "whisper-cli"), engine_bytes);
}

TEST_F(BundledEngineTest, ACopyThatIsNotTheShippedFileNeverReplacesTheEngine) {
    const fs::path bin = home.data_dir() / "bin";
    fs::create_directories(bin);
    testing::write_file_bytes(bin / "whisper-cli", "working engine");
    BundledEngine changed = shipped();
    // Sixty-four 'a' characters give a digest of the right length that does not match the shipped
    // bytes.
    changed.sha256 = std::string(64, 'a');
    auto st = install_bundled_engine(changed, bin, app, "engine-cpu", "CPU版");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("SHA-256"), std::string::npos) << st.error();
    EXPECT_EQ(testing::read_file_bytes(bin / "whisper-cli"), "working engine");
    EXPECT_FALSE(fs::exists(bin / "whisper-cli.part"));
}

TEST_F(BundledEngineTest, AMissingShippedFileOrAnUnmakeableFolderFailsWithAClearText) {
    const fs::path bin = home.data_dir() / "bin";
    BundledEngine gone = shipped();
    // With the shipped file gone, the install fails at reading and must not create the engine or a
    // .part file.
    fs::remove(gone.file);
    auto missing = install_bundled_engine(gone, bin, app, "engine-cpu", "CPU版");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("同梱のエンジンを読めません: ", 0), 0u) << missing.error();
    EXPECT_FALSE(fs::exists(bin / "whisper-cli"));
    EXPECT_FALSE(fs::exists(bin / "whisper-cli.part"));

    // A file where the engine folder should be.
    testing::write_file_bytes(gone.file, engine_bytes);
    // A regular file named not-a-folder makes the bin folder beneath it impossible to create.
    testing::write_file_bytes(home.data_dir() / "not-a-folder", "file");
    auto blocked = install_bundled_engine(shipped(), home.data_dir() / "not-a-folder" / "bin", app, "engine-cpu", "CPU版");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("保存先を作れません: ", 0), 0u) << blocked.error();
}

}  // namespace
}  // namespace koru
