// The JSON form of the settings record: the compact and pretty writers, the reader for
// the text of "settings.json", and the reader for the already parsed `settings` argument
// of the settings-update command.
// Called by the settings file (load/save), the "settings-changed" announcement and the
// command handler; pure functions, any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "util/result.h"

namespace koru {

// The member of the page's `ai` record that says a stored key is kept unopened
// (AiSettings::unopened_key). The page sends it back while the user leaves the key
// alone, and leaves it out when the user clears the key on purpose.
inline constexpr const char* kApiKeyUnopened = "api_key_unopened";

// The member of the page's record that names where a settings file that could not be
// read was kept (config/settings_file.h); the page never sends anything back with it.
inline constexpr const char* kSettingsFileKept = "settings_file_kept";

// All keys in declaration order, no white space at all: the form the page and the
// "settings-changed" listeners get. With an unopened key, `ai` ends with
// "api_key_unopened": true, and with a `kept_settings_file` the record ends with
// "settings_file_kept" and that path (the file's form has neither). Cannot fail: text
// that is not valid UTF-8 is written with U+FFFD in place of each bad sequence.
std::string settings_to_compact_json(const Settings& settings, std::string_view kept_settings_file = {});

// The layout of "settings.json": two spaces per level, one member or element a line,
// "[]" for an empty list, no line break after the final "}". Cannot fail.
std::string settings_to_pretty_json(const Settings& settings);

// Reads the text of the settings file (its byte-order mark already removed). Missing keys
// take their defaults, unknown keys are ignored, a record may also be given positionally
// as an array. The error text ends with the line and column of the fault, for example
// "invalid type: string \"x\", expected a boolean at line 3 column 17".
Result<Settings> settings_from_json_text(std::string_view text);

// Reads the `settings` argument that the shell has parsed already, by the same rules.
// Members are visited in ascending byte order of their keys, so the first wrong value in
// that order is the one reported; the error text carries no position.
Result<Settings> settings_deserialize(const nlohmann::json& value);

}  // namespace koru
