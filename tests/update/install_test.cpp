// The whole update as the program lives it: a running koru in a temporary per-user
// install finds a release on a loopback feed, installs it and restarts into the new
// program; a tampered package, a kill half-way, a second koru starting meanwhile or a
// full disk leave an install that starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/folder_swap.h"
#include "support/child_process.h"
#include "support/env_vars.h"
#include "support/loopback_http_server.h"
#include "update/install.h"
#include "update/update_fixture.h"
#include "update/updater.h"

namespace koru::update {
namespace {
namespace fs = std::filesystem;
using namespace koru::testing;

// The feed's url and the server's route both add "/" to this name, so the feed always points at
// the one path the server answers with the package.
constexpr const char* kPackageName = "koru-0.3.0-linux-x86_64.tar.gz";

// Each test gets a fresh dir holding an 0.2.0 install at dir/opt/koru, a private TMPDIR, a signed
// 0.3.0 tarball and a loopback server for the feed and the package. The record file, the feed URL
// and the public key reach the installed program through environment variables that env puts back
// in TearDown.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("koru-install-");
        record = dir / "record.txt";
        root = dir / "opt" / "koru";
        tmp = dir / "tmp";
        fs::create_directories(tmp);
        // With TMPDIR at dir/tmp, tmp_entries can show that the downloaded package is gone
        // afterwards.
        env.set("TMPDIR", tmp);
        make_old_install();
        // Read after make_old_install, so it holds the driver's bytes; tests use it to prove the
        // old program stayed in place or moved to koru.previous.
        driver_bytes = read_file_bytes(root / "bin" / "koru");
        key = make_minisign_key(dir, "release");
        package = make_release_tarball(dir, "0.3.0", stand_in_koru_script("0.3.0"));
        // The server sends this copy, not the file, so a test can change the served bytes while
        // the feed's signature still covers the file on disk.
        served_package = read_file_bytes(package);
        // The handler reads document and served_package on each request, so the document filled in
        // below and any later change to the bytes are what clients get; every other path gets a
        // 404.
        server = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& r) {
            if (r.target == "/latest.json") return HttpResponse::json(200, document);
            if (r.target == std::string("/") + kPackageName)
                return HttpResponse::text(200, served_package, "application/gzip");
            return HttpResponse::text(404, "");
        });
        nlohmann::ordered_json doc;
        doc["version"] = "0.3.0";
        doc["notes"] = "n";
        doc["pub_date"] = "2026-12-16T12:00:00Z";
        // The url needs the running server's address, which is why the document is built only
        // after the server exists.
        doc["platforms"]["linux-x86_64"] = {{"url", server->url(std::string("/") + kPackageName)},
                                            {"signature", sign_release(key, package, "0.3.0")}};
        document = doc.dump();
        env.set("KORU_STANDIN_RECORD", record);
        env.set("KORU_TEST_FEED", server->url("/latest.json"));
        env.set("KORU_TEST_PUBKEY", key.pubkey);
    }
    void TearDown() override {
        // The server stops first, then the environment is put back, then the whole folder goes.
        server.reset();
        env.restore();
        fs::remove_all(dir);
    }

    // The per-user install of version 0.2.0, with the driver as its program.
    void make_old_install() {
        // Removing dir/opt clears koru.previous, unpack folders and flag files a previous loop
        // case left behind.
        fs::remove_all(root.parent_path());
        fs::create_directories(root / "bin");
        fs::copy_file(KORU_UPDATE_DRIVER, root / "bin" / "koru");
        // The marker holds the installed version with a newline; tests compare it as "0.2.0\n" or
        // "0.3.0\n".
        write_file_bytes(root / kUserInstallMarker, "0.2.0\n");
        fs::create_directories(root / "share" / "old");
        // A file only the old tree has: expect_new_tree and the cut-move test show it does not
        // survive an update.
        write_file_bytes(root / "share" / "old" / "only-in-0.2.0", "old");
    }

    // Runs the installed program from dir with a 60 s limit; if it cannot run, the test fails and
    // an empty ProcessOutcome is returned so callers can still read its fields.
    platform::ProcessOutcome run_installed(const std::vector<std::string>& args) {
        platform::ProcessOptions options;
        options.working_dir = dir;
        options.time_limit = std::chrono::seconds(60);
        auto outcome = platform::run_process(root / "bin" / "koru", args, options);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        return outcome ? *outcome : platform::ProcessOutcome{};
    }

    // Sorted, so expected lists are written in byte order: ".koru-install-Xy34Zw" comes before
    // "koru", and "koru" before "koru.previous".
    std::vector<std::string> opt_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Counts the unpack folders in dir/opt, which are the entries named with the ".koru-update-"
    // prefix.
    int unpack_folders() const {
        int n = 0;
        for (const auto& name : opt_entries()) n += name.starts_with(".koru-update-") ? 1 : 0;
        return n;
    }

    std::vector<std::string> tmp_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
        return names;
    }

    // The install holds exactly the tree of the package (and the marker of its version).
    void expect_new_tree() {
        // The expected tree is built with the same builder as the package, without its install
        // script and with a 0.3.0 marker. Each relative path maps to "mode:bytes", with no bytes
        // for a directory, so a changed mode, changed content or any extra file such as share/old
        // fails the comparison.
        const fs::path staging = dir / "expected";
        fs::remove_all(staging);
        const fs::path top = make_release_tree(staging, "0.3.0", stand_in_koru_script("0.3.0"));
        fs::remove(top / "install");
        write_file_bytes(top / kUserInstallMarker, "0.3.0\n");
        std::map<std::string, std::string> want, got;
        const auto contents = [](const fs::path& tree) {
            std::map<std::string, std::string> found;
            for (const auto& [rel, mode] : tree_modes(tree))
                found[rel] = std::to_string(mode) + ":" + (fs::is_directory(tree / rel) ? "" : read_file_bytes(tree / rel));
            return found;
        };
        want = contents(top);
        got = contents(root);
        EXPECT_EQ(got, want);
    }

    // Starts the driver in the install; `flag` appears once it has reached the point
    // the test waits for.
    std::unique_ptr<ChildProcess> start_until(const std::vector<std::string>& args, const fs::path& flag) {
        // argv[0] is the installed program's own path, followed by the test's arguments.
        std::vector<std::string> argv = {(root / "bin" / "koru").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = std::make_unique<ChildProcess>(argv);
        EXPECT_TRUE(child->started());
        // The flag file is the only sign the child gives; wait_for allows up to 60 s for it.
        EXPECT_TRUE(wait_for([&] { return fs::exists(flag); })) << "never reached " << flag;
        return child;
    }

    // Polls every 20 ms for 60 s and asks once more after the loop, so a condition that turns true
    // at the limit still counts.
    static bool wait_for(const std::function<bool()>& ok) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ok() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ok();
    }

    static void kill_child(ChildProcess& child) {
        ::kill(child.pid(), SIGKILL);
        // The test expects finish to report a death by SIGKILL as 128 + SIGKILL, which is 137 on
        // Linux.
        EXPECT_EQ(child.finish(std::chrono::seconds(30)), 128 + SIGKILL);
    }

    // record is the file whose lines the tests read as "<version> <arguments>", for example "old
    // hello" or "0.3.0 update".
    fs::path dir, record, root, tmp, package;
    ScopedEnvVars env;  // the temporary folder and what the stand-ins are told
    std::string driver_bytes, served_package, document;
    MinisignKey key;
    std::unique_ptr<LoopbackHttpServer> server;
};

TEST_F(Install, TheRestartRunsTheNewProgramWithTheUsersArgumentsButNeverAStartAtLogin) {
    struct Case {
        std::vector<std::string> args;
        const char* recorded;
    };
    // --autostart is dropped wherever it appears, even twice, and the other arguments keep their
    // order: "update --autostart --verbose --autostart" is recorded as "0.3.0 update --verbose".
    const Case cases[] = {
        {{"update"}, "0.3.0 update\n"},
        {{"update", "--autostart"}, "0.3.0 update\n"},
        {{"update", "--autostart", "--verbose", "--autostart"}, "0.3.0 update --verbose\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        // Each case restores 0.2.0 and removes the record, since the case before left 0.3.0
        // installed and a record line.
        make_old_install();
        fs::remove(record);
        auto outcome = run_installed(c.args);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_EQ(read_file_bytes(record), c.recorded) << outcome.err;
        expect_new_tree();
        // root.previous is root's path with ".previous" added, the folder that now holds the old
        // driver.
        EXPECT_EQ(read_file_bytes(fs::path(root.string() + ".previous") / "bin" / "koru"), driver_bytes)
            << "the old version waits until the new one has started";
        EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));
        EXPECT_EQ(tmp_entries(), std::vector<std::string>{}) << "the downloaded package is gone before the restart";
    }
}

// In update-no-restart the install itself completes; only the restart fails, with exit code 3 and
// the reason in stderr, and nothing is recorded.
TEST_F(Install, ARestartThatFailsIsAnsweredWithItsReasonAndThePackageIsGone) {
    auto outcome = run_installed({"update-no-restart"});
    EXPECT_EQ(outcome.exit_code, 3) << outcome.err;
    EXPECT_NE(outcome.err.find("restart: 再起動できません: exec refused"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(record)) << "nothing was started";
    expect_new_tree();
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(Install, ATamperedPackageNeverRunsAndTheOldInstallStays) {
    // Flips bit 0x20 of the byte one third of the way in, so the served package no longer matches
    // the signature made over the file.
    served_package[served_package.size() / 3] ^= 0x20;
    auto outcome = run_installed({"update"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("The signature verification failed"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(record)) << "nothing was started";
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), driver_bytes);
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
    // Only "koru" is left: no previous folder and no unpack folder.
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru"}));
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(Install, ASecondInstallFromTheSameProcessIsRefused) {
    // The first install of the run succeeds and the second ends with exit code 4 and
    // kAlreadyInstalled after "install: ", leaving the first install in place.
    auto outcome = run_installed({"update-twice"});
    EXPECT_EQ(outcome.exit_code, 4) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("install: ") + std::string(kAlreadyInstalled)), std::string::npos) << outcome.err;
    expect_new_tree();
    EXPECT_EQ(read_file_bytes(fs::path(root.string() + ".previous") / "bin" / "koru"), driver_bytes);
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(Install, AProcessStartedBeforeAnotherOnesSwapInstallsIntoTheInstallNotThePreviousFolder) {
    // The child writes root.located and then waits for root.go, which the test writes only after
    // the other process has installed and restarted.
    auto waiting = start_until({"located-then-update"}, root.string() + ".located");
    // Meanwhile another koru updates and restarts: the waiting one's image now lies in
    // koru.previous.
    auto first = run_installed({"update"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(read_file_bytes(record), "0.3.0 update\n");
    write_file_bytes(root.string() + ".go", "go");
    EXPECT_EQ(waiting->finish(std::chrono::seconds(60)), 0);
    // Two lines: the first run's restart, then the waiting process restarting into 0.3.0 from the
    // install folder.
    EXPECT_EQ(read_file_bytes(record), "0.3.0 update\n0.3.0 located-then-update\n") << "it restarted into the install";
    // The flag files sit in dir/opt and would otherwise show up in opt_entries.
    fs::remove(root.string() + ".located");
    fs::remove(root.string() + ".go");
    expect_new_tree();
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));
    EXPECT_EQ(read_file_bytes(fs::path(root.string() + ".previous") / "bin" / "koru"), driver_bytes)
        << "the version already installed is not swapped in again";
}

TEST_F(Install, AKillBetweenUnpackAndSwapLeavesAStartableInstall) {
    const fs::path stalled = root.string() + ".stalled";
    {
        // The child stops after unpacking, writes root.stalled and is killed there, before any
        // swap.
        auto child = start_until({"stall", package.string()}, stalled);
        kill_child(*child);
    }
    fs::remove(stalled);
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), driver_bytes);
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
    // Exactly one unpack folder remains, and the old program and marker are untouched.
    EXPECT_EQ(unpack_folders(), 1) << "the stopped update left its unpack folder";
    auto outcome = run_installed({"hello"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    // The next start still runs the old program, and by its end it has removed the leftover unpack
    // folder.
    EXPECT_EQ(read_file_bytes(record), "old hello\n");
    EXPECT_EQ(unpack_folders(), 0) << "the next start clears it";
}

// scripts/install puts its tree together in a staging folder beside the install, locked
// while it runs: a start removes the folder of a run that was stopped, never one in use.
TEST_F(Install, AStartRemovesTheStagingFolderOfAStoppedInstallScriptAndLeavesOneInUse) {
    // Two staging folders as the install script names them, each holding a partly copied program.
    const fs::path stopped = root.parent_path() / ".koru-install-Ab12Cd";
    const fs::path running = root.parent_path() / ".koru-install-Xy34Zw";
    for (const fs::path& folder : {stopped, running}) {
        fs::create_directories(folder / "bin");
        write_file_bytes(folder / "bin" / "koru", "copied so far");
    }
    // Only running is locked, and held stays in scope until the test ends, so the lock is still
    // held while the program starts.
    Result<std::unique_ptr<platform::FolderLock>> held = platform::FolderLock::try_take(running);
    ASSERT_TRUE(held && *held && (*held)->guards());
    auto outcome = run_installed({"hello"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(read_file_bytes(record), "old hello\n");
    // The stopped folder is gone, and the locked one and its content remain.
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{".koru-install-Xy34Zw", "koru"}));
    EXPECT_EQ(read_file_bytes(running / "bin" / "koru"), "copied so far");
}

// Two koru processes of one install (or two update runs) install different versions at
// once: whichever swaps last, the newer version is what stays installed.
TEST_F(Install, OfTwoUpdatesAtOnceTheNewerVersionStays) {
    // A second, newer release in the same dir, so the two cases can swap the roles of 0.3.0 and
    // 0.4.0.
    const fs::path newer = make_release_tarball(dir, "0.4.0", stand_in_koru_script("0.4.0"));
    struct Case {
        const char* paused_version;  // checked and unpacked, held right before its swap
        fs::path paused_package;
        const char* other_version;  // installed whole meanwhile
        fs::path other_package;
        std::string paused_outcome;
    };
    // Paused 0.3.0 against installed 0.4.0: the paused one refuses with a text naming 0.4.0 and
    // exits 1. Paused 0.4.0 against installed 0.3.0: it installs and exits 0. Either way 0.4.0
    // ends up installed.
    const Case cases[] = {
        {"0.3.0", package, "0.4.0", newer,
         "更新をインストールできません: " + root.string() + " には、この KORU の起動後により新しい版 0.4.0 が"
         "インストールされています。KORU を起動し直すとその版で動きます"},
        {"0.4.0", newer, "0.3.0", package, "installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.paused_version) + " paused");
        make_old_install();
        const fs::path paused = root.string() + ".paused";
        const fs::path go = root.string() + ".go";
        // The child checks and unpacks, writes root.paused and waits for root.go before swapping.
        auto held = start_until({"pause-swap", c.paused_package.string(), c.paused_version}, paused);
        auto other = run_installed({"install", c.other_package.string(), c.other_version});
        EXPECT_EQ(other.exit_code, 0) << other.err;
        write_file_bytes(go, "go");
        EXPECT_EQ(held->expect("outcome", std::chrono::seconds(60)), c.paused_outcome);
        // The exit code must agree with the reported outcome: 0 only for "installed", else 1.
        EXPECT_EQ(held->finish(std::chrono::seconds(60)), c.paused_outcome == "installed" ? 0 : 1);
        fs::remove(paused);
        fs::remove(go);
        EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.4.0"));
        EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.4.0\n");
        EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"})) << "no unpack folder is left";
    }
}

// A swap waits for another process's swap beside the install, but not forever.
TEST_F(Install, ALockHeldByAnotherProcessEndsTheWaitWithAClearError) {
    // The holder writes root.holding once it holds the swap lock beside the install.
    auto holder = start_until({"hold-swap-lock"}, root.string() + ".holding");
    // The last argument is the wait limit in milliseconds; 1000 gives the "1 秒" of the message
    // below.
    auto outcome = run_installed({"lock-limit", package.string(), "1000"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("更新をインストールできません: 別の KORU が " + root.parent_path().string() +
                               " で更新を入れ替えている最中で、1 秒待っても終わりません。"
                               "しばらくしてからもう一度お試しください"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), driver_bytes);
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
    // The failed wait also removed its unpacked tree, and the old install is unchanged.
    EXPECT_EQ(unpack_folders(), 0) << "the unpacked tree is gone";
    kill_child(*holder);
    fs::remove(root.string() + ".holding");
    // With the holder killed the same run now succeeds, so the lock did not outlive its process.
    auto later = run_installed({"lock-limit", package.string(), "1000"});
    EXPECT_EQ(later.exit_code, 0) << later.err;
    expect_new_tree();
}

TEST_F(Install, ASecondStartDuringAnUnpackLeavesItsFolderAlone) {
    ReleaseTreeOptions many;
    // 3000 extra files, all of which must be found under share/koru/extra at the end.
    many.extra_files = 3000;
    package = make_release_tarball(dir, "0.3.0", stand_in_koru_script("0.3.0"), many);
    const fs::path paused = root.string() + ".unpacking";
    // The child writes root.unpacking while it is paused in the unpack, and goes on once root.go
    // exists.
    auto installing = start_until({"pause-unpack", package.string()}, paused);
    ASSERT_EQ(unpack_folders(), 1);
    auto second = run_installed({"hello"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file_bytes(record), "old hello\n");
    // A start while the unpack is under way runs the old program and leaves the folder in use.
    EXPECT_EQ(unpack_folders(), 1) << "the folder in use stays";
    write_file_bytes(root.string() + ".go", "go");
    // The 3000-file install gets 120 s, twice the limit of the other runs.
    EXPECT_EQ(installing->finish(std::chrono::seconds(120)), 0);
    fs::remove(paused);
    fs::remove(root.string() + ".go");
    std::size_t extra = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "share" / "koru" / "extra"))
        extra += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(extra, 3000u);
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.3.0\n");
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));
}

// Where no atomic exchange is to be had, the files move one by one; a kill after any of
// them leaves a program that starts, and that start completes the move.
TEST_F(Install, WithoutAnAtomicExchangeAKillBetweenTheMovesLeavesAStartableInstall) {
    // Files of the tree: bin/koru, the engine, the entry, version, manifest, the marker.
    constexpr std::size_t kFiles = 6;
    struct Case {
        std::size_t stop_after;  // 0: not stopped
        const char* first_start;
    };
    // The moving child is killed after 1, 3 or 5 of the 6 file moves, and 0 runs the move whole.
    // After a kill the first start still runs the old program; for 0 there is no first start and
    // first_start is "".
    const Case cases[] = {{1, "old hello\n"}, {3, "old hello\n"}, {kFiles - 1, "old hello\n"}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_after);
        make_old_install();
        // The record is removed because the check at the end of the loop concatenates the lines of
        // this case alone.
        fs::remove(record);
        const fs::path moving = root.string() + ".moving";
        if (c.stop_after > 0) {
            auto child = start_until({"move", package.string(), std::to_string(c.stop_after)}, moving);
            kill_child(*child);
            fs::remove(moving);
            // Whatever the kill point, bin/koru is still a regular file in the install folder.
            EXPECT_TRUE(fs::is_regular_file(root / "bin" / "koru")) << "the install folder never left its place";
            EXPECT_EQ(unpack_folders(), 1);
            auto start = run_installed({"hello"});
            EXPECT_EQ(start.exit_code, 0) << start.err;
            EXPECT_EQ(read_file_bytes(record), c.first_start);
        } else {
            auto whole = run_installed({"move", package.string()});
            EXPECT_EQ(whole.exit_code, 0) << whole.err;
        }
        expect_new_tree();
        // This way of moving leaves no koru.previous, only the install.
        EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru"}));
        auto next = run_installed({"hello"});
        EXPECT_EQ(next.exit_code, 0) << next.err;
        // For stop_after 3 the record is "old hello\n0.3.0 hello\n": the killed move is completed
        // by the first start and takes effect by the second; for 0 only "0.3.0 hello\n".
        EXPECT_EQ(read_file_bytes(record), std::string(c.first_start) + "0.3.0 hello\n");
    }
}

// An unpack folder whose move was cut short, from a koru that took a list of files not
// naming the program: completing the move keeps the program.
TEST_F(Install, CompletingACutMoveNeverRemovesTheProgram) {
    // Builds by hand an unpack folder whose move was begun, from a 0.3.0 tree without its install
    // script.
    const fs::path staging = dir / "cut";
    const fs::path top = make_release_tree(staging, "0.3.0", stand_in_koru_script("0.3.0"));
    fs::remove(top / "install");
    const fs::path manifest = top / "share" / "koru" / "manifest";
    std::string listed = read_file_bytes(manifest);
    // The manifest line for the program is "<size> bin/koru"; it is asserted present before being
    // erased, so the edit cannot silently do nothing.
    const std::string program_line = std::to_string(stand_in_koru_script("0.3.0").size()) + " bin/koru\n";
    ASSERT_NE(listed.find(program_line), std::string::npos);
    listed.erase(listed.find(program_line), program_line.size());
    write_file_bytes(manifest, listed);
    write_file_bytes(top / kUserInstallMarker, "0.3.0\n");
    // The empty .koru-moving-in file is what marks this folder as a move under way, before it is
    // renamed in as an unpack folder.
    write_file_bytes(top / ".koru-moving-in", "");
    fs::rename(top, root.parent_path() / ".koru-update-cutmov");

    auto start = run_installed({"hello"});
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(unpack_folders(), 0) << "the move was completed";
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.3.0\n");
    ASSERT_TRUE(fs::is_regular_file(root / "bin" / "koru"));
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.3.0"));
    // The completed move also took away what only the 0.2.0 tree had.
    EXPECT_FALSE(fs::exists(root / "share" / "old")) << "what only the old tree had is gone";
    auto next = run_installed({"hello"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    // The first start ran the old program while completing the move; the second runs 0.3.0.
    EXPECT_EQ(read_file_bytes(record), "old hello\n0.3.0 hello\n");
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

TEST_F(Install, AFullDiskFailsWithTheSystemsReasonAndLeavesTheOldInstall) {
    ReleaseTreeOptions large;
    // 2u << 20 is 2 MiB (2097152 bytes), the size of large.bin in the package.
    large.large_file_bytes = 2u << 20;
    package = make_release_tarball(dir, "0.3.0", stand_in_koru_script("0.3.0"), large);
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // Exit code 77 is how this run reports that it could not set up the small tmpfs, so the test
    // is skipped. Otherwise the run exits 0 and reports on stdout the write error, the entries of
    // the install folder and the marker, which are checked below.
    auto outcome = run_installed({"full-disk", small.string(), package.string()});
    if (outcome.exit_code == 77) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("書き込みに失敗しました: "), std::string::npos) << outcome.out;
    // os error 28 is the "no space left on device" error number on Linux.
    EXPECT_NE(outcome.out.find("large.bin: No space left on device (os error 28)"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\nentry koru\n"), std::string::npos) << outcome.out;
    // No entry line names an unpack folder, so the failed unpack was cleaned up, while "entry
    // koru" and "marker 0.2.0" show the old install stayed.
    EXPECT_EQ(outcome.out.find("entry .koru-update-"), std::string::npos) << "the unpack folder is gone: " << outcome.out;
    EXPECT_NE(outcome.out.find("\nmarker 0.2.0\n"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace koru::update
