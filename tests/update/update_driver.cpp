// A stand-in koru for the install tests: copied to <root>/bin/koru of a temporary
// per-user install, it plays the running program.
//   update [ARGS]        check the feed (KORU_TEST_FEED, KORU_TEST_PUBKEY), download and
//                        install through the shell's services, then restart through them
//   update-twice         the same, then a second check and install in the same process
//                        (no restart)
//   update-no-restart    the same, with a restart that the system refuses
//   located-then-update  the start-up tidy (which locates the install), then
//                        <root>.located, waits for <root>.go, then as "update"
//   stall PACKAGE        install PACKAGE but stop for good right before the swap, after
//                        creating <root>.stalled (the test kills it there)
//   pause-unpack PACKAGE install PACKAGE, pausing after 1000 unpacked entries: creates
//                        <root>.unpacking and waits for <root>.go
//   move PACKAGE [N]     install PACKAGE the way of a file system without an atomic
//                        exchange; with N, stop for good after N files have been moved,
//                        after creating <root>.moving
//   install PACKAGE VERSION  install PACKAGE as VERSION
//                        (every install of PACKAGE prints "outcome<TAB>installed" or
//                        its error)
//   pause-swap PACKAGE VERSION  install PACKAGE as VERSION, pausing right before the
//                        swap: creates <root>.paused and waits for <root>.go
//   hold-swap-lock       take the lock a swap takes beside the install, create
//                        <root>.holding and keep it for good (the test kills it)
//   lock-limit PACKAGE MS  install PACKAGE, waiting at most MS milliseconds for the
//                        swap's lock
//   full-disk DIR PACKAGE  in a mount namespace of its own, an install in DIR on a 1 MiB
//                        tmpfs; prints the outcome (exit 77: no namespace to be had)
//   anything else        the start-up tidy, then append "old ARGS" to KORU_STANDIN_RECORD
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/folder_swap.h"
#include "platform/program_image.h"
#include "shell/app_context.h"
#include "shell/shell_services.h"
#include "update/install.h"

using namespace koru;
namespace fs = std::filesystem;

namespace {

Result<std::string> call(shell::ShellServices& services, const std::string& name, const nlohmann::json& args) {
    std::promise<Result<std::string>> answer;
    services.call(name, args, [&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
}

// Polls for a file the test creates; false after a minute.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

[[noreturn]] void stop_for_good(const fs::path& flag) {
    std::ofstream(flag) << "here\n";
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::_Exit(9);
}

update::UserInstall this_install() {
    const update::LocatedInstall& here = update::this_process_install();
    if (here.kind != update::InstallKind::user) {
        std::cerr << update::cannot_update_text(here, "0.3.0") << "\n";
        std::_Exit(2);
    }
    return here.user;
}

// Check, then download and install; the answer of the install call.
Result<std::string> check_and_install(shell::ShellServices& services) {
    Result<std::string> found = call(services, "shell:updater_check", nlohmann::json::object());
    if (!found) return Err("check: " + found.error());
    const auto release = nlohmann::json::parse(*found);
    if (release.is_null()) return Err("check: no update");
    Result<std::string> installed = call(services, "shell:updater_download_and_install", {{"rid", release["rid"]}});
    if (!installed) return Err("install: " + installed.error());
    return installed;
}

int run_update(const std::string& mode) {
    Result<shell::AppContext> context = shell::build_context(shell::EmbeddedAssets{});
    if (!context) return 2;
    const char* feed = std::getenv("KORU_TEST_FEED");
    const char* key = std::getenv("KORU_TEST_PUBKEY");
    if (feed == nullptr || key == nullptr) return 2;
    context->updater.endpoints = {feed};
    context->updater.pubkey = key;
    shell::ProcessReplacer replace = [](const fs::path& program, const std::vector<std::string>& args) {
        return platform::replace_process(program, args);
    };
    if (mode == "update-no-restart")
        replace = [](const fs::path&, const std::vector<std::string>&) -> Status { return Err("exec refused"); };
    shell::ShellServices services(*context, {}, replace);
    if (Result<std::string> first = check_and_install(services); !first) {
        std::cerr << first.error() << "\n";
        return 1;
    }
    if (mode == "update-twice") {
        Result<std::string> second = check_and_install(services);
        std::cerr << (second ? std::string("second install: done") : second.error()) << "\n";
        return 4;
    }
    Result<std::string> restarted = call(services, "shell:process_restart", nlohmann::json::object());
    std::cerr << "restart: " << (restarted ? std::string("answered without an error") : restarted.error()) << "\n";
    return 3;
}

int install_with(const char* package, const update::InstallSeams& seams, const char* version = "0.3.0") {
    const update::UserInstall install = this_install();
    Status st = update::install_package(install, package, version, "0.2.0", seams);
    if (!st) std::cerr << st.error() << "\n";
    std::cout << "outcome\t" << (st ? std::string("installed") : st.error()) << std::endl;
    return st ? 0 : 1;
}

int full_disk(const fs::path& dir, const char* package) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("koru-test", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
        return 77;
    const fs::path root = dir / "opt" / "koru";
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "koru") << "#!/bin/sh\n";
    std::ofstream(root / update::kUserInstallMarker) << "0.2.0\n";
    Status st = update::install_package(update::UserInstall{root, root / "bin" / "koru"}, package, "0.3.0", "0.2.0");
    std::cout << (st ? std::string("installed") : st.error()) << "\n";
    for (const auto& e : fs::directory_iterator(dir / "opt")) std::cout << "entry " << e.path().filename().string() << "\n";
    std::ifstream marker(root / update::kUserInstallMarker);
    std::string version;
    std::getline(marker, version);
    std::cout << "marker " << version << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "update" || mode == "update-twice" || mode == "update-no-restart") return run_update(mode);
    if (mode == "located-then-update") {
        update::tidy_up_updates_at_start();
        const update::UserInstall install = this_install();
        std::ofstream(install.root.string() + ".located") << "located\n";
        if (!wait_for_file(install.root.string() + ".go")) return 2;
        return run_update("update");
    }
    if (mode == "stall" && argc > 2) {
        update::InstallSeams seams;
        seams.before_swap = [root = this_install().root] { stop_for_good(root.string() + ".stalled"); };
        return install_with(argv[2], seams);
    }
    if (mode == "pause-unpack" && argc > 2) {
        update::InstallSeams seams;
        seams.after_unpack_entry = [root = this_install().root](std::size_t n) {
            if (n != 1000) return;
            std::ofstream(root.string() + ".unpacking") << "paused\n";
            if (!wait_for_file(root.string() + ".go")) std::_Exit(2);
        };
        return install_with(argv[2], seams);
    }
    if (mode == "move" && argc > 2) {
        update::InstallSeams seams;
        seams.without_exchange = true;
        if (argc > 3) {
            const std::size_t stop_after = std::stoul(argv[3]);
            seams.after_move = [root = this_install().root, stop_after](std::size_t moved) {
                if (moved == stop_after) stop_for_good(root.string() + ".moving");
            };
        }
        return install_with(argv[2], seams);
    }
    if (mode == "install" && argc > 3) return install_with(argv[2], {}, argv[3]);
    if (mode == "pause-swap" && argc > 3) {
        update::InstallSeams seams;
        seams.before_swap = [root = this_install().root] {
            std::ofstream(root.string() + ".paused") << "paused\n";
            if (!wait_for_file(root.string() + ".go")) std::_Exit(2);
        };
        return install_with(argv[2], seams, argv[3]);
    }
    if (mode == "hold-swap-lock") {
        const fs::path root = this_install().root;
        auto lock = platform::FolderLock::wait_for(root.parent_path(), std::chrono::seconds(60));
        if (!lock || !*lock) return 2;
        stop_for_good(root.string() + ".holding");
    }
    if (mode == "lock-limit" && argc > 3) {
        update::InstallSeams seams;
        seams.swap_lock_limit = std::chrono::milliseconds(std::stoul(argv[3]));
        return install_with(argv[2], seams);
    }
    if (mode == "full-disk" && argc > 3) return full_disk(argv[2], argv[3]);
    update::tidy_up_updates_at_start();
    const char* record = std::getenv("KORU_STANDIN_RECORD");
    if (record == nullptr) return 2;
    std::ofstream out(record, std::ios::app);
    out << "old";
    for (int i = 1; i < argc; ++i) out << " " << argv[i];
    out << "\n";
    return 0;
}
