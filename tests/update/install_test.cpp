// The whole update as the program lives it: a running koru in a temporary per-user
// install finds a release on a loopback feed, installs it and restarts into the new
// program; a tampered package or a kill half-way leaves the old install startable.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "update/install.h"
#include "update/update_fixture.h"

namespace koru::update {
namespace {
namespace fs = std::filesystem;
using namespace koru::testing;

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("koru-install-");
        record = dir / "record.txt";
        root = dir / "opt" / "koru";
        fs::create_directories(root / "bin");
        fs::copy_file(KORU_UPDATE_DRIVER, root / "bin" / "koru");
        write_file_bytes(root / kUserInstallMarker, "0.2.0\n");
        driver_bytes = read_file_bytes(root / "bin" / "koru");
        key = make_minisign_key(dir, "release");
        package = make_release_tarball(dir, "0.3.0", stand_in_koru_script("0.3.0"));
        served_package = read_file_bytes(package);
        server = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& r) {
            if (r.target == "/latest.json") return HttpResponse::json(200, document);
            if (r.target == "/koru.tar.gz") return HttpResponse::text(200, served_package, "application/gzip");
            return HttpResponse::text(404, "");
        });
        nlohmann::ordered_json doc;
        doc["version"] = "0.3.0";
        doc["notes"] = "n";
        doc["pub_date"] = "2026-12-16T12:00:00Z";
        doc["platforms"]["linux-x86_64"] = {{"url", server->url("/koru.tar.gz")},
                                            {"signature", minisign_sign(key, package)}};
        document = doc.dump();
        ::setenv("KORU_STANDIN_RECORD", record.c_str(), 1);
        ::setenv("KORU_TEST_FEED", server->url("/latest.json").c_str(), 1);
        ::setenv("KORU_TEST_PUBKEY", key.pubkey.c_str(), 1);
    }
    void TearDown() override {
        server.reset();
        for (const char* v : {"KORU_STANDIN_RECORD", "KORU_TEST_FEED", "KORU_TEST_PUBKEY"}) ::unsetenv(v);
        fs::remove_all(dir);
    }

    platform::ProcessOutcome run_installed(const std::vector<std::string>& args) {
        platform::ProcessOptions options;
        options.working_dir = dir;
        options.time_limit = std::chrono::seconds(60);
        auto outcome = platform::run_process(root / "bin" / "koru", args, options);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        return outcome ? *outcome : platform::ProcessOutcome{};
    }

    std::vector<std::string> opt_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir, record, root, package;
    std::string driver_bytes, served_package, document;
    MinisignKey key;
    std::unique_ptr<LoopbackHttpServer> server;
};

TEST_F(Install, TheRestartRunsTheNewProgramWithTheSameArguments) {
    auto outcome = run_installed({"update"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(read_file_bytes(record), "0.3.0 update\n") << outcome.err;
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.3.0"));
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.3.0\n");
    EXPECT_EQ(read_file_bytes(fs::path(root.string() + ".previous") / "bin" / "koru"), driver_bytes)
        << "the old version waits until the new one has started";
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));
}

TEST_F(Install, ATamperedPackageNeverRunsAndTheOldInstallStays) {
    served_package[served_package.size() / 3] ^= 0x20;
    auto outcome = run_installed({"update"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("The signature verification failed"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(record)) << "nothing was started";
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), driver_bytes);
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru"}));
}

TEST_F(Install, AKillBetweenUnpackAndSwapLeavesAStartableInstall) {
    const fs::path stalled = root.string() + ".stalled";
    {
        ChildProcess child({(root / "bin" / "koru").string(), "stall", package.string()});
        ASSERT_TRUE(child.started());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(stalled) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(stalled)) << "the install never reached the swap";
        ::kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.finish(std::chrono::seconds(10)), 128 + SIGKILL);
    }
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), driver_bytes);
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
    auto unpack_folders = [&] {
        int n = 0;
        for (const auto& name : opt_entries()) n += name.starts_with(".koru-update-") ? 1 : 0;
        return n;
    };
    EXPECT_EQ(unpack_folders(), 1) << "the stopped update left its unpack folder";
    auto outcome = run_installed({"hello"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(read_file_bytes(record), "old hello\n");
    EXPECT_EQ(unpack_folders(), 0) << "the next start clears it";
}

TEST_F(Install, TheFirstStartAfterAnUpdateRemovesThePreviousFolder) {
    const fs::path previous = root.string() + ".previous";
    fs::create_directories(previous / "bin");
    write_file_bytes(previous / "bin" / "koru", "old");
    auto outcome = run_installed({"hello"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_NE(outcome.out.find(previous.string()), std::string::npos) << "one log line names it: " << outcome.out;
    EXPECT_EQ(read_file_bytes(record), "old hello\n");
}

}  // namespace
}  // namespace koru::update
