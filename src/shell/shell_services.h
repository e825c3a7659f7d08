// The shell's own services that pages reach under "shell:" names once the access
// policy has allowed the call: the updater (check, download, install, both in one
// step), closing a found release's handle, and restarting the program (the window
// queries are the shell's windows' own, page_bridge.cpp). The page bridge calls `call`
// on the main thread; the updater's work runs on the task pool and
// its answer goes back through `reply` (which delivers on the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/desktop_shell.h"
#include "update/updater.h"

namespace koru::shell {

// Replaces the process with a program (platform::replace_process); returns only when
// that failed. Tests put one in that refuses.
using ProcessReplacer =
    std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// The arguments a restart gives the new program: the user's own (`args`, the program
// name first), without "--autostart": a restart is no start at login, and the new
// program must not hide its window in the middle of what the user is doing.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

class ShellServices {
public:
    explicit ShellServices(const AppContext& context);
    // For tests: the updater's install seams and the process replacement.
    ShellServices(const AppContext& context, update::InstallSeams seams, ProcessReplacer replace);

    void call(const std::string& name, const nlohmann::json& args, const BridgeReply& reply);

private:
    // Returns only when the restart failed.
    Status restart();

    std::shared_ptr<update::UpdaterService> updater_;
    ProcessReplacer replace_;
};

}  // namespace koru::shell
