// The main window's one copy of the settings and the way every save is made from it.
// The copy follows the core's "settings-changed" announcements (a learned replacement
// rule, a switched model), and saves run one at a time, each built from the newest
// copy when its turn comes, so a save does not write such a change away with an older
// record. The core announces every stored change in the order it stored them, so an
// announcement that arrives while a save is unanswered is kept over the record that
// save sent. Used by MainApp; runs on the page's script thread.
import { useCallback, useMemo, useRef, useState } from 'react';
import { invoke } from './bridge';
import type { Settings } from './settings';

// A part of the record (top-level keys replaced whole), or a function that builds
// that part from the newest copy.
export type SettingsChange = Partial<Settings> | ((current: Settings) => Partial<Settings>);
export type SaveSettings = (change: SettingsChange) => Promise<Settings>;

const NO_SETTINGS = '設定がまだ読み込まれていません';

export interface SettingsCopy {
  settings: Settings | null;
  // the answer of get_settings; an announcement that came first is newer and stays
  loaded: (value: Settings) => void;
  // a "settings-changed" payload
  announced: (value: Settings) => void;
  // a record that a view saved itself
  saved: (value: Settings) => void;
  save: SaveSettings;
}

export function useSettingsCopy(): SettingsCopy {
  const [settings, setSettings] = useState<Settings | null>(null);
  const latest = useRef<Settings | null>(null);
  const announcements = useRef(0);
  const queue = useRef<Promise<unknown>>(Promise.resolve());

  const take = useCallback((value: Settings) => {
    latest.current = value;
    setSettings(value);
  }, []);

  const loaded = useCallback(
    (value: Settings) => {
      if (announcements.current === 0) take(value);
    },
    [take],
  );

  const announced = useCallback(
    (value: Settings) => {
      announcements.current += 1;
      take(value);
    },
    [take],
  );

  const save = useCallback<SaveSettings>(
    (change) => {
      const run = async (): Promise<Settings> => {
        const current = latest.current;
        if (!current) throw NO_SETTINGS;
        const part = typeof change === 'function' ? change(current) : change;
        const next: Settings = { ...current, ...part };
        const seen = announcements.current;
        await invoke('update_settings', { settings: next });
        if (announcements.current === seen) take(next);
        return next;
      };
      const result = queue.current.then(run, run);
      queue.current = result.catch(() => undefined);
      return result;
    },
    [take],
  );

  return useMemo(() => ({ settings, loaded, announced, saved: take, save }), [settings, loaded, announced, take, save]);
}
