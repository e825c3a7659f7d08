#include "shell/shell_services.h"

#include "config/app_config.h"
#include "platform/program_image.h"
#include "platform/startup_thread.h"
#include "util/log.h"
#include "util/task_pool.h"

namespace koru::shell {
namespace {

update::UpdaterConfig updater_config(const AppContext& context) {
    update::UpdaterConfig config;
    config.endpoints = context.updater.endpoints;
    config.pubkey = context.updater.pubkey;
    config.current_version = context.version_text;
    config.platform = platform::release_platform_name();
    return config;
}

// The handle a page passes back: {"rid": N}.
std::optional<std::uint64_t> rid_of(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
    return args["rid"].get<std::uint64_t>();
}

Result<std::string> as_answer(const Status& status) {
    if (!status) return Err(status.error());
    return std::string("null");
}

}  // namespace

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (i == 0 || args[i] != app_config::kAutostartArgument) kept.push_back(args[i]);
    return kept;
}

ShellServices::ShellServices(const AppContext& context)
    : ShellServices(context, {}, [](const std::filesystem::path& program, const std::vector<std::string>& args) {
          return platform::replace_process(program, args);
      }) {}

ShellServices::ShellServices(const AppContext& context, update::InstallSeams seams, ProcessReplacer replace)
    : updater_(std::make_shared<update::UpdaterService>(updater_config(context), update::network_feed_fetcher(),
                                                        update::this_process_install_locator(), std::move(seams))),
      replace_(std::move(replace)) {}

void ShellServices::call(const std::string& name, const nlohmann::json& args, const BridgeReply& reply) {
    if (name == "shell:process_restart") {
        // A restart that works ends this process and its pages: only a failure is
        // answered, and the page then shows it.
        Status restarted = restart();
        log_error("shell", "再起動できません: " + restarted.error());
        reply(Err("再起動できません: " + restarted.error()));
        return;
    }
    if (name == "shell:updater_check") {
        (void)spawn_task([updater = updater_, reply]() -> Status {
            reply(updater->check());
            return {};
        });
        return;
    }
    using Op = Status (update::UpdaterService::*)(std::uint64_t);
    Op op = nullptr;
    if (name == "shell:resource_close") op = &update::UpdaterService::close;
    if (name == "shell:updater_download") op = &update::UpdaterService::download;
    if (name == "shell:updater_install") op = &update::UpdaterService::install;
    if (name == "shell:updater_download_and_install") op = &update::UpdaterService::download_and_install;
    if (op == nullptr) {
        // The rest of what the policy grants the pages is not served by this shell.
        reply(Err("このシェルでは使えないコマンドです: " + name));
        return;
    }
    const std::optional<std::uint64_t> rid = rid_of(args);
    if (!rid) {
        reply(Err("rid がありません"));
        return;
    }
    (void)spawn_task([updater = updater_, reply, op, rid = *rid]() -> Status {
        reply(as_answer(((*updater).*op)(rid)));
        return {};
    });
}

Status ShellServices::restart() {
    // After an install the program at the install path is the new version; the
    // running image is the replaced one, so it is never what starts again. Our bus
    // name goes with the old process, so the new one becomes the running instance.
    Result<std::filesystem::path> program = updater_->program_to_restart();
    if (!program) return Err(program.error());
    Status replaced = replace_(*program, restart_arguments(platform::process_arguments()));
    if (replaced) return Err("新しいプログラムが起動しませんでした");  // a replacer that returns has failed
    return replaced;
}

}  // namespace koru::shell
