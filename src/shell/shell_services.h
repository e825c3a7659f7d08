// The shell's own services that pages reach under "shell:" names once the access
// policy has allowed the call: the updater (check, download, install, both in one
// step), closing a found release's handle, and restarting the program. The page
// bridge calls `call` on the main thread; the updater's work runs on the task pool and
// its answer goes back through `reply` (which delivers on the main thread).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/desktop_shell.h"
#include "update/updater.h"

namespace koru::shell {

class ShellServices {
public:
    explicit ShellServices(const AppContext& context);

    void call(const std::string& name, const nlohmann::json& args, const BridgeReply& reply);

private:
    void restart();

    std::shared_ptr<update::UpdaterService> updater_;
};

}  // namespace koru::shell
