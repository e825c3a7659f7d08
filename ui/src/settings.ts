// The records that the core sends to the page, in the shape of their JSON form:
// the user's settings and the setup readiness record. Plain data, no behaviour.

export interface AiPreset {
  id: string;
  name: string;
  prompt: string;
}

export interface Replacement {
  from: string;
  to: string;
  enabled: boolean;
}

export interface AiSettings {
  enabled: boolean;
  provider: string;
  base_url: string;
  model: string;
  presets: AiPreset[];
  active_preset: string;
  system_prompt: string;
  api_key: string;
  // Present (true) while a stored key cannot be opened now (the keyring is locked or
  // does not answer): the core keeps it as long as a save sends this back, and lets it
  // go when a save leaves it out.
  api_key_unopened?: boolean;
}

export interface Settings {
  hotkey: string;
  mode: string;
  language: string;
  model: string;
  dictionary: string;
  launch_at_login: boolean;
  theme: string;
  ui_language: string;
  sound_feedback: boolean;
  auto_enter: boolean;
  restore_clipboard: boolean;
  ai: AiSettings;
  replacements: Replacement[];
  personal_learning: boolean;
  filler_removal: boolean;
  fillers: string[];
  correction_hotkey: string;
  // Present once a save has kept a settings file that the core could not read at start:
  // where that file is now. The core ignores it in what a save sends back.
  settings_file_kept?: string;
}

export interface SetupStatus {
  engine_ready: boolean;
  gpu_ready: boolean;
  gpu_pack_available: boolean;
  model_ready: boolean;
  model: string;
  installed_models: string[];
  platform: string;
}

export function isSettingsRecord(value: unknown): value is Settings {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
