// A stand-in koru for the install tests: copied to <root>/bin/koru of a temporary
// per-user install, it plays the running program.
//   update         check the feed (KORU_TEST_FEED, KORU_TEST_PUBKEY), download and
//                  install through the shell's services, then restart through them
//   stall PACKAGE  install PACKAGE but stop for good right before the swap, after
//                  creating <root>.stalled (the test kills it there)
//   anything else  the start-up clean-up, then append "old ARGS" to KORU_STANDIN_RECORD
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/program_image.h"
#include "shell/app_context.h"
#include "shell/shell_services.h"
#include "update/install.h"

using namespace koru;

namespace {

Result<std::string> call(shell::ShellServices& services, const std::string& name, const nlohmann::json& args) {
    std::promise<Result<std::string>> answer;
    services.call(name, args, [&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
}

int check_and_install() {
    Result<shell::AppContext> context = shell::build_context();
    if (!context) return 2;
    const char* feed = std::getenv("KORU_TEST_FEED");
    const char* key = std::getenv("KORU_TEST_PUBKEY");
    if (feed == nullptr || key == nullptr) return 2;
    context->updater.endpoints = {feed};
    context->updater.pubkey = key;
    shell::ShellServices services(*context);
    Result<std::string> found = call(services, "shell:updater_check", nlohmann::json::object());
    if (!found) {
        std::cerr << "check: " << found.error() << "\n";
        return 1;
    }
    const auto release = nlohmann::json::parse(*found);
    if (release.is_null()) {
        std::cerr << "check: no update\n";
        return 1;
    }
    Result<std::string> installed =
        call(services, "shell:updater_download_and_install", {{"rid", release["rid"]}});
    if (!installed) {
        std::cerr << "install: " << installed.error() << "\n";
        return 1;
    }
    (void)call(services, "shell:process_restart", nlohmann::json::object());
    std::cerr << "restart: still running\n";
    return 3;
}

int stall(const char* package) {
    Result<std::filesystem::path> image = platform::running_program_image();
    if (!image) return 2;
    Result<update::UserInstall> install = update::locate_user_install(*image);
    if (!install) {
        std::cerr << install.error() << "\n";
        return 2;
    }
    const std::filesystem::path flag = install->root.string() + ".stalled";
    Status st = update::install_package(*install, package, "0.3.0", [&] {
        std::ofstream(flag) << "unpacked\n";
        std::this_thread::sleep_for(std::chrono::minutes(5));
    });
    return st ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "update") return check_and_install();
    if (mode == "stall" && argc > 2) return stall(argv[2]);
    update::remove_previous_install_at_start();
    const char* record = std::getenv("KORU_STANDIN_RECORD");
    if (record == nullptr) return 2;
    std::ofstream out(record, std::ios::app);
    out << "old";
    for (int i = 1; i < argc; ++i) out << " " << argv[i];
    out << "\n";
    return 0;
}
