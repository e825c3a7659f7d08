/*
 * Drives download_engine_from and download_engine against a loopback HTTP server that serves a zip
 * built in SetUp, then checks the engine folder, the temporary folder, the recent events and the
 * progress payloads the install leaves behind. TempHome supplies the data folder, and the
 * temp-directory variable is pointed at a per-test folder so the installer's working files can be
 * looked for by name. The server records each request target and reads archive_bytes at request
 * time, so a test may replace the served bytes before calling the installer. Digests are taken
 * with sha256_hex over whatever bytes will be served, so a test picks whether verification passes.
 */
#include "download/engine_install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "download/zip_fixture.h"
#include "support/env_vars.h"
#include "support/loopback_http_server.h"
#include "support/platform_differences.h"
#include "support/recording_app_handle.h"
#include "support/sha256_text.h"
#include "support/temp_home.h"
#include "util/recent_events.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;
using testing::ZipEntry;

using testing::sha256_hex;

class EngineInstall : public ::testing::Test {
protected:
    // Points the temp-directory variable at tmp before any install runs, so names such as tmp /
    // "koru-whisper-linux-x64.zip" are where the installer works.
    void SetUp() override {
        tmpdir_.set(tmp);
        // The fixture holds one folder and one 0755 file, so a successful unpack yields
        // bin/Release/whisper-cli containing "new engine".
        testing::write_zip(tmp / "fixture.zip", {ZipEntry::directory("Release/"),
                                                 ZipEntry::file("Release/whisper-cli", "new engine", 0755)});
        archive_bytes = testing::read_file_bytes(tmp / "fixture.zip");
        // Only the bytes are kept; removing the file leaves tmp holding nothing but what the
        // installer writes.
        fs::remove(tmp / "fixture.zip");
    }
    void TearDown() override {
        fs::remove_all(tmp);
    }

    // Base URL, archive name and expected digest; passing sha256_hex(archive_bytes) makes the
    // digest match, and any other value makes it fail.
    EngineSource source(std::string sha) const {
        return {server.url("/releases/download"), "whisper-linux-x64.zip", std::move(sha)};
    }

    testing::TempHome home;
    fs::path tmp = testing::make_temp_dir("koru-tmp");
    koru::testing::ScopedEnvVar tmpdir_{koru::testing::kTempDirVariable};
    std::string archive_bytes;
    std::vector<std::string> targets;
    // The lambda captures this and reads archive_bytes per request, which is why
    // ADamagedArchiveStaysInTheTemporaryFolder can swap the served bytes after SetUp.
    LoopbackHttpServer server{[this](const HttpRequest& r) {
        targets.push_back(r.target);
        return HttpResponse::text(200, archive_bytes, "application/zip");
    }};
    testing::RecordingAppHandle app;
};

TEST_F(EngineInstall, DownloadsVerifiesAndUnpacksIntoTheEngineFolder) {
    fs::create_directories(home.data_dir() / "bin");
    testing::write_file_bytes(home.data_dir() / "bin" / "stale.txt", "old");
    ASSERT_TRUE(download_engine_from(source(sha256_hex(archive_bytes)), false, app));
    // The target holds a release segment that source() never passes, so download_engine_from
    // builds the release path itself from the base URL and archive name.
    EXPECT_EQ(targets, (std::vector<std::string>{"/releases/download/v1.9.1/whisper-linux-x64.zip"}));
    EXPECT_EQ(testing::read_file_bytes(home.data_dir() / "bin" / "Release" / "whisper-cli"), "new engine");
    // The stale file is gone, so the old bin folder is replaced as a whole rather than merged with
    // the archive.
    EXPECT_FALSE(fs::exists(home.data_dir() / "bin" / "stale.txt"));
    EXPECT_FALSE(fs::exists(tmp / "koru-whisper-linux-x64.zip")) << "the archive is removed after unpacking";
    EXPECT_EQ(recent_events_snapshot().back(), "download: whisper CPU版 を導入");
    const auto progress = app.payloads("download-progress");
    ASSERT_FALSE(progress.empty());
    // The last progress payload is JSON naming the CPU build by kind and label.
    EXPECT_NE(progress.back().find(R"("kind":"engine-cpu","label":"CPU版")"), std::string::npos);
}

TEST_F(EngineInstall, TheGpuBuildGoesToBinCuda) {
    // Passing true selects the GPU build, which lands in bin-cuda instead of bin.
    ASSERT_TRUE(download_engine_from(source(sha256_hex(archive_bytes)), true, app));
    EXPECT_TRUE(fs::exists(home.data_dir() / "bin-cuda" / "Release" / "whisper-cli"));
    EXPECT_EQ(recent_events_snapshot().back(), "download: whisper GPU版 を導入");
}

TEST_F(EngineInstall, AWrongDigestUnpacksNothing) {
    fs::create_directories(home.data_dir() / "bin");
    testing::write_file_bytes(home.data_dir() / "bin" / "whisper-cli", "working engine");
    // Sixty-four 'a' characters are well-formed hex that cannot match the served bytes, so the
    // failure comes from the digest check alone.
    auto st = download_engine_from(source(std::string(64, 'a')), false, app);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("SHA-256"), std::string::npos) << st.error();
    EXPECT_EQ(testing::read_file_bytes(home.data_dir() / "bin" / "whisper-cli"), "working engine");
    // Neither the partial nor the finished download name remains in tmp after a digest mismatch.
    EXPECT_FALSE(fs::exists(tmp / "koru-whisper-linux-x64.part"));
    EXPECT_FALSE(fs::exists(tmp / "koru-whisper-linux-x64.zip"));
}

TEST_F(EngineInstall, NoArchiveOrNoDigestIsRefusedBeforeAnyDownload) {
    // An empty archive name is refused with a pointer to the installer script, and an empty digest
    // is refused as unverifiable; the empty targets list proves neither sent a request.
    auto no_archive = download_engine_from({server.url(""), "", "x"}, false, app);
    ASSERT_FALSE(no_archive);
    EXPECT_NE(no_archive.error().find("scripts/install-engine"), std::string::npos);
    auto no_digest = download_engine_from(source(""), false, app);
    ASSERT_FALSE(no_digest);
    EXPECT_NE(no_digest.error().find("検証できません"), std::string::npos);
    EXPECT_TRUE(targets.empty());
    // This build names no archive, so the setup tab is pointed at the installer script.
    auto configured = download_engine(false, app);
    ASSERT_FALSE(configured);
    EXPECT_NE(configured.error().find("scripts/install-engine"), std::string::npos);
}

TEST_F(EngineInstall, ADamagedArchiveStaysInTheTemporaryFolder) {
    // The digest below is computed over these bad bytes, so verification passes and the failure
    // comes from reading the zip, after which the downloaded archive is kept in tmp.
    archive_bytes = "not a zip at all";
    fs::create_directories(home.data_dir() / "bin");
    testing::write_file_bytes(home.data_dir() / "bin" / "whisper-cli", "working engine");
    auto st = download_engine_from(source(sha256_hex(archive_bytes)), false, app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "zipを読めません: invalid Zip archive: Could not find EOCD");
    EXPECT_TRUE(fs::exists(tmp / "koru-whisper-linux-x64.zip"));
    EXPECT_EQ(testing::read_file_bytes(home.data_dir() / "bin" / "whisper-cli"), "working engine");
}

TEST_F(EngineInstall, ABadCrcKeepsTheWorkingEngine) {
    // A stored entry keeps its payload verbatim in the archive, so one byte can be flipped without
    // breaking the zip structure; the digest is taken after the damage, so only the CRC check
    // fails.
    testing::write_zip(tmp / "fixture.zip", {[] {
                           auto e = ZipEntry::file("whisper-cli", "NEW ENGINE BYTES");
                           e.stored = true;
                           return e;
                       }()});
    archive_bytes = testing::read_file_bytes(tmp / "fixture.zip");
    fs::remove(tmp / "fixture.zip");
    archive_bytes[archive_bytes.find("NEW ENGINE BYTES") + 4] = 'x';
    fs::create_directories(home.data_dir() / "bin");
    testing::write_file_bytes(home.data_dir() / "bin" / "whisper-cli", "working engine");
    auto st = download_engine_from(source(sha256_hex(archive_bytes)), false, app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "zipの展開に失敗: i/o error: Invalid checksum");
    EXPECT_EQ(testing::read_file_bytes(home.data_dir() / "bin" / "whisper-cli"), "working engine");
    // The data folder holds only bin, so no staging folder from the failed unpack remains beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.data_dir()), fs::directory_iterator()), 1)
        << "nothing is left beside the engine folder";
}

}  // namespace
}  // namespace koru
