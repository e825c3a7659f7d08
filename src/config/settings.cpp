/*
 * Builds the default settings and the built-in presets as fresh values on every call, and picks
 * the prompt text of the active preset.
 */
#include "config/settings.h"

namespace koru {

// The first preset, "tidy", is the fallback of active_preset_prompt; "custom" has an empty prompt
// because its text comes from the user's system_prompt.
std::vector<AiPreset> default_presets() {
    return {
        {"tidy", "整える（読みやすく）",
         "語順・言い回し・情報量を極力変えずに整える。句読点を補い、漢字とかなを適正化し、明らかな誤変換と「えー」「あの」などのフィラー・言い直しを取り除く。要約・省略・言い換えはしない。"},
        {"organize", "整理する（要点を整理）",
         "口述された考えを、要点を保ったまま論理的な順序に整理する。必要なら短い段落や箇条書きに再構成してよい。ただし**書かれていない内容を補ってはいけない**。話し手が述べた事柄だけで構成する。"},
        {"rewrite", "リライト（自然な文章へ）",
         "意図を保ったまま、自然で明瞭な日本語に書き換える。冗長な繰り返しや言い淀みを整理し、読みやすい言い回しにする。内容の意味を変えたり、新しい情報を足したりしない。"},
        {"custom", "カスタム", ""},
    };
}

AiSettings default_ai_settings() {
    AiSettings ai;
    ai.enabled = false;
    ai.provider = "openai";
    ai.presets = default_presets();
    ai.active_preset = "tidy";
    return ai;
}

// Fields not set here keep their declared defaults, so dictionary and replacements start empty.
Settings default_settings() {
    Settings s;
    s.hotkey = "AltRight";
    s.mode = "hold";
    s.language = "ja";
    s.model = "small";
    s.launch_at_login = false;
    s.theme = "system";
    s.ui_language = "ja";
    s.sound_feedback = true;
    s.auto_enter = false;
    s.restore_clipboard = true;
    s.ai = default_ai_settings();
    s.personal_learning = false;
    s.filler_removal = false;
    s.fillers = {"えーと", "えっと", "あのー", "あの", "そのー", "えー", "あー",
                 "うーん", "まぁ", "なんか", "こう", "ほら", "やっぱり"};
    s.correction_hotkey = "ControlRight";
    return s;
}

std::string active_preset_prompt(const AiSettings& ai) {
    if (ai.active_preset == "custom") return ai.system_prompt;
    // The built-in list is searched, not ai.presets, so an edited copy of a preset in the user's
    // settings does not change the prompt returned here.
    auto presets = default_presets();
    for (auto& p : presets) {
        if (p.id == ai.active_preset) return std::move(p.prompt);
    }
    // An unknown id gives the first built-in prompt: active_preset "old" returns the "tidy" text.
    // The list here always has four entries.
    return std::move(presets.front().prompt);
}

}  // namespace koru
