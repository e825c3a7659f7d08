// The properties that the main window's frame hands to the view of each tab.
import type { Translate } from '../i18n';
import type { Settings } from '../settings';
import type { SaveSettings } from '../settingsCopy';

export interface HomeViewProps {
  recording: boolean;
  settings: Settings | null;
  lastText: string;
  status: string;
  // false when there is no tray: closing the window then quits
  trayHost?: boolean;
  t: Translate;
}

export interface SettingsViewProps {
  settings: Settings | null;
  t: Translate;
  // replaces the frame's copy with a record the view has saved itself
  onSaved: (next: Settings) => void;
  // saves a change built from the frame's newest copy, one save at a time; resolves
  // with the saved record, rejects with the core's error text
  saveSettings: SaveSettings;
}

export interface TextOnlyViewProps {
  t: Translate;
}

export interface SetupViewProps {
  t: Translate;
  // engine and model are ready: the frame selects the home tab
  onReady: () => void;
}
