// A stand-in command table for the shell's tests while the program's own command
// table is not part of the build: "get_settings" answers the current settings,
// "app_version" the version, "echo" its arguments, "emit" sends the event named by
// `name` with `payload` (JSON text) to every view; anything else is an unknown command.
#include "config/settings_json.h"
#include "lib/commands.h"

namespace koru {

void invoke_command(const CommandContext& context, std::string_view name, const nlohmann::json& args,
                    CommandReply reply) {
    if (name == "get_settings") {
        auto guard = context.state.settings->lock();
        reply(settings_to_compact_json(*guard));
    } else if (name == "app_version") {
        reply(std::string("\"0.2.0\""));
    } else if (name == "echo") {
        reply(args.dump());
    } else if (name == "emit" && context.app != nullptr && args.contains("name") && args["name"].is_string() &&
               args.contains("payload") && args["payload"].is_string()) {
        Status sent = context.app->emit(args["name"].get<std::string>(), args["payload"].get<std::string>());
        if (sent) reply(std::string("null"));
        else reply(Err(sent.error()));
    } else {
        reply(Err("unknown command: " + std::string(name)));
    }
}

}  // namespace koru
