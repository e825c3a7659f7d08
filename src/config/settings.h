// The user's settings record and its companions, with every default and the four
// built-in formatting presets. Plain values: a copy shares nothing with the original.
// Built and read on any thread; the one current value lives behind AppState's lock.
#pragma once

#include <string>
#include <vector>

namespace koru {

struct AiPreset {
    std::string id;
    std::string name;
    std::string prompt;
    bool operator==(const AiPreset&) const = default;
};

struct Replacement {
    std::string from;
    std::string to;
    bool enabled = true;
    bool operator==(const Replacement&) const = default;
};

struct AiSettings {
    bool enabled = false;
    std::string provider;
    std::string base_url;
    std::string model;
    std::vector<AiPreset> presets;
    std::string active_preset;
    std::string system_prompt;
    std::string api_key;  // plain text in memory and towards the UI
    // The stored "enc:v1:" text of a key that could not be opened in this run because
    // the store that holds its key was out of reach (a keyring that is locked or does
    // not answer). While `api_key` is empty every save writes it back unchanged, so the
    // key opens again once the keyring is back. In memory only: the page is told
    // "api_key_unopened": true instead, and the file holds it as `api_key`.
    std::string unopened_key;
    bool operator==(const AiSettings&) const = default;
};

struct Settings {
    std::string hotkey;
    std::string mode;
    std::string language;
    std::string model;
    std::string dictionary;
    bool launch_at_login = false;
    std::string theme;
    std::string ui_language;
    bool sound_feedback = true;
    bool auto_enter = false;
    bool restore_clipboard = true;
    AiSettings ai;
    std::vector<Replacement> replacements;
    bool personal_learning = false;
    bool filler_removal = false;
    std::vector<std::string> fillers;
    std::string correction_hotkey;
    bool operator==(const Settings&) const = default;
};

std::vector<AiPreset> default_presets();
AiSettings default_ai_settings();
Settings default_settings();

// The instruction text of the chosen preset: the user's own prompt for "custom",
// else the built-in preset with that id, else the built-in "tidy" prompt.
std::string active_preset_prompt(const AiSettings& ai);

}  // namespace koru
