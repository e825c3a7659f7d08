// The command table: each of the 19 names with the thread it runs on and the body that
// reads its arguments and answers. Arguments are typed strictly (a string is never read
// as a number, 3.0 is not an integer, 0 is not a boolean); every refusal names the key
// and the command. The rejection texts below are the shell's own and are written in
// English, like the rest of the bridge's protocol errors; the bodies answer in Japanese.
#include "commands/commands.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "ai/catalog.h"
#include "config/settings_file.h"
#include "config/settings_json.h"
#include "download/engine_install.h"
#include "download/model_install.h"
#include "history/history_store.h"
#include "commands/ai_test.h"
#include "report/diagnostics.h"
#include "commands/history_commands.h"
#include "commands/settings_commands.h"
#include "commands/setup_commands.h"
#include "commands/utility_commands.h"
#include "config/stored_key_opening.h"
#include "platform/login_start.h"
#include "report/report_sender.h"
#include "secret/protections.h"
#include "util/log.h"
#include "util/task_pool.h"

namespace koru {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out.append(text);
    out += '"';
    return out;
}

// What a JSON value is, as the refusal texts name it.
std::string kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a floating-point number";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::binary: return "a bytes payload";
        default: return "an unusable value";
    }
}

template <class J>
std::string json_text(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::string text_answer(std::string_view text) { return json_text(json(std::string(text))); }

constexpr const char* kNull = "null";

// Reads the named arguments of one call.
class Args {
public:
    Args(std::string_view command, const JsonDocument& args) : command_(command), doc_(args), args_(args.value()) {}

    Result<std::string> text(std::string_view key) const {
        auto value = required(key, "a string");
        if (!value) return Err(value.error());
        if (!(*value)->is_string()) return mistyped(key, "a string", **value);
        return (*value)->get<std::string>();
    }

    Result<std::int64_t> integer(std::string_view key) const {
        auto value = required(key, "an integer");
        if (!value) return Err(value.error());
        return as_integer(key, **value);
    }

    // Absent (no error) when the key is missing or its value is null.
    Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const {
        if (!args_.is_object()) return not_an_object(key);
        auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return std::optional<std::int64_t>();
        auto number = as_integer(key, *it);
        if (!number) return Err(number.error());
        return std::optional<std::int64_t>(*number);
    }

    Result<bool> boolean(std::string_view key) const {
        auto value = required(key, "a boolean");
        if (!value) return Err(value.error());
        if (!(*value)->is_boolean()) return mistyped(key, "a boolean", **value);
        return (*value)->get<bool>();
    }

    Result<Settings> settings(std::string_view key) const {
        auto value = required(key, "a settings object");
        if (!value) return Err(value.error());
        auto settings = settings_deserialize(**value);
        if (!settings) return invalid(key, settings.error());
        return settings;
    }

    // True when the settings record under `key` (read with settings() first) keeps the
    // stored key that could not be opened: its `ai` object says "api_key_unopened": true,
    // as the page sends back what get_settings gave it while the user leaves the key
    // alone. Anything else (the member left out, as when the user clears the key on
    // purpose) lets it go.
    bool keeps_unopened_key(std::string_view key) const {
        if (!args_.is_object()) return false;
        auto record = args_.find(key);
        if (record == args_.end() || !record->is_object()) return false;
        auto ai = record->find("ai");
        if (ai == record->end() || !ai->is_object()) return false;
        auto flag = ai->find(kApiKeyUnopened);
        return flag != ai->end() && flag->is_boolean() && flag->get<bool>();
    }

    // An object with the four keys (more are ignored; one of the four given twice is
    // refused), or an array of the four values in the order message, steps, email,
    // include_diagnostics.
    Result<Report> report(std::string_view key) const {
        auto value = required(key, "a report object");
        if (!value) return Err(value.error());
        auto report = report_from_json(doc_.member(key));
        if (!report) return invalid(key, report.error());
        return report;
    }

private:
    UserError invalid(std::string_view key, const std::string& inner) const {
        return Err("invalid argument " + quoted(key) + " of command " + quoted(command_) + ": " + inner);
    }

    UserError mistyped(std::string_view key, const char* expected, const json& found) const {
        return invalid(key, std::string("expected ") + expected + ", found " + kind_of(found));
    }

    UserError not_an_object(std::string_view key) const {
        return invalid(key, "expected an object of named arguments, found " + kind_of(args_));
    }

    Result<const json*> required(std::string_view key, const char* expected) const {
        if (!args_.is_object()) return not_an_object(key);
        auto it = args_.find(key);
        if (it == args_.end()) return invalid(key, "missing required key " + quoted(key));
        if (it->is_null()) return mistyped(key, expected, *it);
        return &*it;
    }

    // A number written without fraction or exponent that fits a signed 64-bit integer.
    // The JSON reader keeps non-negative numbers as unsigned, so the range is checked here.
    Result<std::int64_t> as_integer(std::string_view key, const json& value) const {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return invalid(key, "expected an integer, found " + std::to_string(u) +
                                        ", which is above the signed 64-bit range");
            return static_cast<std::int64_t>(u);
        }
        if (value.is_number_integer()) return value.get<std::int64_t>();
        return mistyped(key, "an integer", value);
    }

    std::string_view command_;
    const JsonDocument& doc_;
    const json& args_;
};

Result<Guarded<Settings>*> settings_of(const CommandContext& context, std::string_view command) {
    if (!context.state.settings)
        return Err("command " + quoted(command) + " needs the application state, which is not managed");
    return context.state.settings.get();
}

// The whole state, for the bodies that read more than the settings.
Result<const AppState*> state_of(const CommandContext& context, std::string_view command) {
    if (!context.state.settings || !context.state.recorder || !context.state.last_text)
        return Err("command " + quoted(command) + " needs the application state, which is not managed");
    return &context.state;
}

Result<AppHandle*> app_of(const CommandContext& context, std::string_view command) {
    if (context.app == nullptr)
        return Err("command " + quoted(command) + " needs the application handle, which is not available");
    return context.app;
}

using Body = Result<std::string> (*)(const CommandContext&, std::string_view, const Args&);

// --- Settings and history ---

Result<std::string> get_settings(const CommandContext& context, std::string_view name, const Args&) {
    auto settings = settings_of(context, name);
    if (!settings) return Err(settings.error());
    auto copy = get_settings_body(**settings);
    if (!copy) return Err(copy.error());
    return settings_for_page(*copy);
}

Result<std::string> update_settings(const CommandContext& context, std::string_view name, const Args& args) {
    auto app = app_of(context, name);
    if (!app) return Err(app.error());
    auto settings = settings_of(context, name);
    if (!settings) return Err(settings.error());
    auto incoming = args.settings("settings");
    if (!incoming) return Err(incoming.error());
    if (Status done = update_settings_body(**app, **settings, *incoming, args.keeps_unopened_key("settings"),
                                           platform::system_login_start());
        !done)
        return Err(done.error());
    return std::string(kNull);
}

Result<std::string> history_list(const CommandContext&, std::string_view, const Args& args) {
    auto query = args.text("query");
    if (!query) return Err(query.error());
    auto limit = args.optional_integer("limit");
    if (!limit) return Err(limit.error());
    auto rows = history_list_body(*query, *limit);
    if (!rows) return Err(rows.error());
    return json_text(history_entries_json(*rows));
}

Result<std::string> history_delete(const CommandContext&, std::string_view, const Args& args) {
    auto id = args.integer("id");
    if (!id) return Err(id.error());
    if (Status done = history_delete_body(*id); !done) return Err(done.error());
    return std::string(kNull);
}

Result<std::string> history_clear(const CommandContext&, std::string_view, const Args&) {
    if (Status done = history_clear_body(); !done) return Err(done.error());
    return std::string(kNull);
}

Result<std::string> history_export_csv(const CommandContext&, std::string_view, const Args& args) {
    auto query = args.text("query");
    if (!query) return Err(query.error());
    auto stamp = args.text("stamp");
    if (!stamp) return Err(stamp.error());
    auto path = history_export_csv_body(*query, *stamp);
    if (!path) return Err(path.error());
    return text_answer(*path);
}

// --- Diagnostics, setup and catalogues ---

Result<std::string> get_diagnostics(const CommandContext& context, std::string_view name, const Args&) {
    auto state = state_of(context, name);
    if (!state) return Err(state.error());
    auto diagnostics = snapshot_diagnostics(**state);
    if (!diagnostics) return Err(diagnostics.error());
    return json_text(diagnostics_json(*diagnostics));
}

Result<std::string> setup_status(const CommandContext& context, std::string_view name, const Args&) {
    auto settings = settings_of(context, name);
    if (!settings) return Err(settings.error());
    auto status = setup_status_body(**settings);
    if (!status) return Err(status.error());
    return json_text(setup_status_json(*status));
}

Result<std::string> model_catalog(const CommandContext&, std::string_view, const Args&) {
    return json_text(model_catalog_json(model_catalog_body()));
}

Result<std::string> ai_catalog(const CommandContext&, std::string_view, const Args&) {
    return json_text(ai_catalog_json(ai_provider_catalog()));
}

// --- Utilities ---

Result<std::string> app_version(const CommandContext&, std::string_view, const Args&) {
    return text_answer(app_version_body());
}

Result<std::string> platform_warning(const CommandContext&, std::string_view, const Args&) {
    return text_answer(platform_warning_body());
}

Result<std::string> secret_is_plaintext(const CommandContext&, std::string_view, const Args&) {
    return json_text(json(secret_is_plaintext_body()));
}

Result<std::string> open_url(const CommandContext&, std::string_view, const Args& args) {
    auto url = args.text("url");
    if (!url) return Err(url.error());
    if (Status opened = open_url_body(*url); !opened) return Err(opened.error());
    return std::string(kNull);
}

Result<std::string> open_privacy_settings(const CommandContext&, std::string_view, const Args& args) {
    auto which = args.text("which");
    if (!which) return Err(which.error());
    open_privacy_settings_body(*which);
    return std::string(kNull);
}

// --- Task commands (run on the shared pool) ---

Result<std::string> submit_report_command(const CommandContext& context, std::string_view name, const Args& args) {
    auto state = state_of(context, name);
    if (!state) return Err(state.error());
    auto report = args.report("report");
    if (!report) return Err(report.error());
    auto stamp = args.text("stamp");
    if (!stamp) return Err(stamp.error());
    auto created_at = args.text("createdAt");
    if (!created_at) return Err(created_at.error());
    auto confirmation = submit_report(**state, *report, *stamp, *created_at);
    if (!confirmation) return Err(confirmation.error());
    return text_answer(*confirmation);
}

Result<std::string> download_engine_command(const CommandContext& context, std::string_view name, const Args& args) {
    auto app = app_of(context, name);
    if (!app) return Err(app.error());
    auto gpu = args.boolean("gpu");
    if (!gpu) return Err(gpu.error());
    if (Status done = download_engine(*gpu, **app); !done) return Err(done.error());
    return std::string(kNull);
}

Result<std::string> download_model_command(const CommandContext& context, std::string_view name, const Args& args) {
    auto app = app_of(context, name);
    if (!app) return Err(app.error());
    auto model = args.text("model");
    if (!model) return Err(model.error());
    // The model switch after the download works on the current settings.
    auto settings = settings_of(context, name);
    if (!settings) return Err(settings.error());
    if (Status done = download_model(*model, **app, **settings); !done) return Err(done.error());
    return std::string(kNull);
}

Result<std::string> ai_test(const CommandContext& context, std::string_view name, const Args&) {
    auto settings = settings_of(context, name);
    if (!settings) return Err(settings.error());
    auto formatted = ai_test_body(**settings);
    if (!formatted) return Err(formatted.error());
    return text_answer(*formatted);
}

enum class RunsOn { main, task };

// Whether a command reads or writes the API key. Those that do wait while the stored
// key is still being opened: the settings (answered and saved whole, key included), a
// report (the key is masked out of it), the connection test, and a model download (it
// saves the settings when it switches the model). The diagnostics mask the key too, but
// nothing they show can hold a key that has not been opened yet.
enum class ApiKey { unused, used };

struct Command {
    std::string_view name;
    RunsOn runs_on;
    Body body;
    ApiKey api_key;
};

constexpr std::array<Command, 19> kCommands{{
    {"get_settings", RunsOn::main, get_settings, ApiKey::used},
    {"update_settings", RunsOn::main, update_settings, ApiKey::used},
    {"history_list", RunsOn::main, history_list, ApiKey::unused},
    {"history_delete", RunsOn::main, history_delete, ApiKey::unused},
    {"history_clear", RunsOn::main, history_clear, ApiKey::unused},
    {"history_export_csv", RunsOn::main, history_export_csv, ApiKey::unused},
    {"get_diagnostics", RunsOn::main, get_diagnostics, ApiKey::unused},
    {"setup_status", RunsOn::main, setup_status, ApiKey::unused},
    {"model_catalog", RunsOn::main, model_catalog, ApiKey::unused},
    {"ai_catalog", RunsOn::main, ai_catalog, ApiKey::unused},
    {"app_version", RunsOn::main, app_version, ApiKey::unused},
    {"platform_warning", RunsOn::main, platform_warning, ApiKey::unused},
    {"secret_is_plaintext", RunsOn::main, secret_is_plaintext, ApiKey::unused},
    {"open_url", RunsOn::main, open_url, ApiKey::unused},
    {"open_privacy_settings", RunsOn::main, open_privacy_settings, ApiKey::unused},
    {"submit_report", RunsOn::task, submit_report_command, ApiKey::used},
    {"download_engine", RunsOn::task, download_engine_command, ApiKey::unused},
    {"download_model", RunsOn::task, download_model_command, ApiKey::used},
    {"ai_test", RunsOn::task, ai_test, ApiKey::used},
}};

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands)
        if (command.name == name) return &command;
    return nullptr;
}

// Runs a body; whatever it throws becomes its answer, so the call is still answered.
Result<std::string> run_body(const Command& command, const CommandContext& context, const JsonDocument& args) {
    try {
        return command.body(context, command.name, Args(command.name, args));
    } catch (...) {
        return Err(task_failure_text(std::current_exception()));
    }
}

void start_task(const Command& command, const CommandContext& context, const JsonDocument& args,
                CommandReply reply) {
    // The answer travels back through the main loop; without the handle it cannot.
    auto app = app_of(context, command.name);
    if (!app) {
        reply(Err(app.error()));
        return;
    }
    try {
        (void)spawn_task([&command, context, args, reply]() -> Status {
            Result<std::string> answer = run_body(command, context, args);
            if (!context.app->post_to_main([reply, answer]() { reply(answer); }))
                log_error("commands", "応答を返せません（メインループに渡せません）: " + std::string(command.name));
            return {};
        });
    } catch (...) {
        reply(Err(task_failure_text(std::current_exception())));
    }
}

// True when this call saves an API key while the key protection has not yet chosen
// its store: that choice asks the keyring, which can take seconds.
bool seals_first_key(const Command& command, const JsonDocument& args) {
    if (command.name != "update_settings" || system_data_protection_ready()) return false;
    auto incoming = Args(command.name, args).settings("settings");
    return incoming && !incoming->ai.api_key.empty();
}

// The keyring is asked on the pool, never on the main thread; the command itself then
// runs on the main thread as always.
void seal_after_keyring_choice(const Command& command, const CommandContext& context, const JsonDocument& args,
                               CommandReply reply) {
    auto app = app_of(context, command.name);
    if (!app) {
        reply(Err(app.error()));
        return;
    }
    try {
        (void)spawn_task([&command, context, args, reply]() -> Status {
            prepare_system_data_protection();
            if (!context.app->post_to_main([&command, context, args, reply]() {
                    reply(run_body(command, context, args));
                }))
                log_error("commands", "応答を返せません（メインループに渡せません）: " + std::string(command.name));
            return {};
        });
    } catch (...) {
        reply(Err(task_failure_text(std::current_exception())));
    }
}

// True when the command needs the API key and the stored key is still being opened.
bool waits_for_stored_key(const Command& command, const CommandContext& context) {
    return command.api_key == ApiKey::used && context.stored_key != nullptr && !context.stored_key->ready();
}

// Runs the call again on the main thread once the stored key is open; the calls held
// so come back in the order they came.
void invoke_when_key_is_open(const Command& command, const CommandContext& context, const JsonDocument& args,
                             CommandReply reply) {
    auto app = app_of(context, command.name);
    if (!app) {
        reply(Err(app.error()));
        return;
    }
    context.stored_key->when_ready([&command, context, args, reply]() {
        if (!context.app->post_to_main([&command, context, args, reply]() {
                invoke_command(context, command.name, args, reply);
            }))
            log_error("commands", "応答を返せません（メインループに渡せません）: " + std::string(command.name));
    });
}

}  // namespace

void invoke_command(const CommandContext& context, std::string_view name, const JsonDocument& args,
                    CommandReply reply) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        reply(Err("unknown command " + quoted(name)));
        return;
    }
    if (waits_for_stored_key(*command, context)) {
        invoke_when_key_is_open(*command, context, args, std::move(reply));
        return;
    }
    if (command->runs_on == RunsOn::task) {
        start_task(*command, context, args, std::move(reply));
        return;
    }
    if (seals_first_key(*command, args)) {
        seal_after_keyring_choice(*command, context, args, std::move(reply));
        return;
    }
    reply(run_body(*command, context, args));
}

}  // namespace koru
