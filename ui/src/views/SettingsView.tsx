// The settings tab: every setting as a control, in eight sections, each change saved
// at once as the whole record (no save button); the AI provider catalogue, key and
// sign-up pages, the AI connection test, and the about-and-updates box at the end.
// Saves go through the frame's saveSettings, which builds each one from the newest
// copy of the record (so a rule the core learned meanwhile is not written away), runs
// them one at a time and takes each saved record as the frame's copy unless the core
// announced a newer one meanwhile; so the view hands no record back itself.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import type { AiProviderInfo } from '../coreRecords';
import type { Translate } from '../i18n';
import type { AiSettings, Replacement, Settings } from '../settings';
import type { SettingsChange } from '../settingsCopy';
import { UpdateBox } from '../update/UpdateBox';
import { SettingRow, TextField, ToggleSwitch } from './controls';
import type { SettingsViewProps } from './types';

type Choice = { value: string; label: string };

export const UI_LANGUAGE_CHOICES: Choice[] = [
  { value: 'ja', label: '日本語' },
  { value: 'en', label: 'English' },
  { value: 'zh', label: '中文' },
];

export const SPOKEN_LANGUAGE_CHOICES: Choice[] = [
  { value: 'auto', label: 'Auto / 自動判定' },
  { value: 'ja', label: '日本語 (ja)' },
  { value: 'en', label: 'English (en)' },
  { value: 'zh', label: '中文 (zh)' },
  { value: 'ko', label: '한국어 (ko)' },
  { value: 'es', label: 'Español (es)' },
  { value: 'fr', label: 'Français (fr)' },
  { value: 'de', label: 'Deutsch (de)' },
  { value: 'pt', label: 'Português (pt)' },
  { value: 'ru', label: 'Русский (ru)' },
  { value: 'it', label: 'Italiano (it)' },
  { value: 'id', label: 'Bahasa Indonesia (id)' },
  { value: 'hi', label: 'हिन्दी (hi)' },
  { value: 'ar', label: 'العربية (ar)' },
  { value: 'vi', label: 'Tiếng Việt (vi)' },
  { value: 'th', label: 'ไทย (th)' },
];

export const MODEL_CHOICES: Choice[] = [
  { value: 'base', label: 'base（速い・粗い）' },
  { value: 'small', label: 'small（バランス・推奨）' },
  { value: 'medium', label: 'medium（重い・高精度）' },
];

export const HOTKEY_CHOICES: Choice[] = [
  { value: 'AltRight', label: 'Right Alt' },
  { value: 'AltLeft', label: 'Left Alt' },
  { value: 'ControlRight', label: 'Right Ctrl' },
  { value: 'ControlLeft', label: 'Left Ctrl' },
  { value: 'ShiftRight', label: 'Right Shift' },
  { value: 'CapsLock', label: 'Caps Lock' },
  { value: 'F8', label: 'F8' },
  { value: 'F9', label: 'F9' },
  { value: 'F10', label: 'F10' },
  { value: 'F11', label: 'F11' },
  { value: 'F12', label: 'F12' },
];

// The "kie" entry's key page of a catalogue answer.
const kieSignupUrl = (list: unknown): string | undefined =>
  Array.isArray(list) ? (list as AiProviderInfo[]).find((p) => p.id === 'kie')?.key_url : undefined;

const hotkeyLabel = (value: string) => HOTKEY_CHOICES.find((c) => c.value === value)?.label ?? value;

const FLASH_MS = 1600;
const PRESET_DESC_UNITS = 34;

// Cuts the filler-word field into words: "、", "," and line feeds separate them,
// each is trimmed, empty ones are dropped; order and duplicates stay.
export function parseFillers(text: string): string[] {
  return text
    .split(/[、,\n]/)
    .map((w) => w.trim())
    .filter((w) => w !== '');
}

// The AI settings without the flag of a stored key that cannot be opened now.
function withoutUnopenedKey(ai: AiSettings): AiSettings {
  const next = { ...ai };
  delete next.api_key_unopened;
  return next;
}

export function presetDescription(prompt: string): string {
  return `${prompt.slice(0, PRESET_DESC_UNITS)}…`;
}

// A menu of fixed entries. A stored value that is none of them is shown as one more
// entry that cannot be chosen again, so the menu never pretends another value is
// stored; the stored value stays until the user picks an entry.
function Menu({ value, choices, onChange, id, className, label, labelOf }: {
  value: string;
  choices: Choice[];
  onChange: (value: string) => void;
  id?: string;
  className?: string;
  label?: string;
  // the label of a stored value that is not among the entries; the value itself otherwise
  labelOf?: (value: string) => string;
}) {
  const known = choices.some((c) => c.value === value);
  const storedLabel = labelOf ? labelOf(value) : value;
  return (
    <select id={id} className={className} aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {choices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
      {!known && (
        <option value={value} disabled>
          {storedLabel}
        </option>
      )}
    </select>
  );
}

type Commit = (change: SettingsChange) => Promise<boolean>;

export function SettingsView({ settings, t, saveSettings }: SettingsViewProps) {
  // the key of the save note, so that it shows in the language just chosen
  const [flash, setFlash] = useState('');
  const [testRunning, setTestRunning] = useState(false);
  const [testResult, setTestResult] = useState('');
  const [testOk, setTestOk] = useState(false);
  const [catalog, setCatalog] = useState<AiProviderInfo[]>([]);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // the newest save of this view, settled either way
  const lastSave = useRef<Promise<unknown>>(Promise.resolve());

  useEffect(() => {
    let alive = true;
    invoke<AiProviderInfo[]>('ai_catalog').then(
      (list) => {
        if (alive && Array.isArray(list)) setCatalog(list);
      },
      (err) => console.error('ai_catalog:', err),
    );
    return () => {
      alive = false;
      if (flashTimer.current !== null) clearTimeout(flashTimer.current);
    };
  }, []);

  const showFlash = useCallback((text: string) => {
    setFlash(text);
    if (flashTimer.current !== null) clearTimeout(flashTimer.current);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      setFlash('');
    }, FLASH_MS);
  }, []);

  const commit = useCallback<Commit>(
    (change) => {
      const done = saveSettings(change).then(
        () => {
          showFlash('settings_saved');
          return true;
        },
        (err) => {
          console.error('update_settings:', err);
          showFlash('settings_save_failed');
          return false;
        },
      );
      lastSave.current = done;
      return done;
    },
    [saveSettings, showFlash],
  );

  if (!settings) {
    return (
      <div className="panel settings">
        <p className="muted">{t('loading')}</p>
      </div>
    );
  }

  const set = (part: Partial<Settings>) => commit(part);
  const setAi = (part: Partial<AiSettings>) => commit((cur) => ({ ai: { ...cur.ai, ...part } }));
  // A key the user gives, or clears on purpose, lets a stored key that cannot be opened
  // now go; every other save sends its flag back, and the core keeps the key.
  const setKey = (api_key: string) => commit((cur) => ({ ai: { ...withoutUnopenedKey(cur.ai), api_key } }));

  const runTest = async () => {
    setTestRunning(true);
    setTestResult('');
    try {
      // The core tests the settings it has stored: let a key just typed (committed
      // when the field lost the focus to this button) be saved first.
      await lastSave.current;
      const reply = await invoke<string>('ai_test');
      setTestOk(true);
      setTestResult(`${t('settings_ai_test_ok')}: ${String(reply)}`);
    } catch (err) {
      setTestOk(false);
      setTestResult(typeof err === 'string' ? err : String(err));
    } finally {
      setTestRunning(false);
    }
  };

  const openUrl = (url: string) => {
    invoke('open_url', { url }).catch(() => undefined);
  };

  // The AI reseller's sign-up page with the deployment's referral code. The program
  // hands it over as the catalogue's "kie" key page; while the catalogue is not there
  // (still loading, or its request failed) the page asks for it once more.
  const openKieSignup = () => {
    const known = kieSignupUrl(catalog);
    if (known !== undefined) {
      openUrl(known);
      return;
    }
    invoke<AiProviderInfo[]>('ai_catalog').then(
      (list) => {
        const url = kieSignupUrl(list);
        if (url !== undefined) openUrl(url);
        else console.error('ai_catalog:', 'no kie entry');
      },
      (err) => console.error('ai_catalog:', err),
    );
  };

  return (
    <div className="panel settings">
      {settings.settings_file_kept !== undefined && (
        <p className="warn small settings-file-kept">
          {t('settings_file_kept')} <span className="path">{settings.settings_file_kept}</span>
        </p>
      )}
      <h3>
        {t('settings_appearance')}
        {flash !== '' && <span className="saved-flash">{t(flash)}</span>}
      </h3>
      <SettingRow label={t('settings_theme')}>
        <Menu
          label={t('settings_theme')}
          value={settings.theme}
          choices={[
            { value: 'system', label: t('settings_theme_system') },
            { value: 'light', label: t('settings_theme_light') },
            { value: 'dark', label: t('settings_theme_dark') },
          ]}
          onChange={(theme) => set({ theme })}
        />
      </SettingRow>
      <SettingRow label={t('settings_ui_language')}>
        <Menu
          label={t('settings_ui_language')}
          value={settings.ui_language}
          choices={UI_LANGUAGE_CHOICES}
          onChange={(ui_language) => set({ ui_language })}
        />
      </SettingRow>

      <h3>{t('settings_recognition')}</h3>
      <SettingRow label={t('settings_language')}>
        <Menu
          label={t('settings_language')}
          value={settings.language}
          choices={SPOKEN_LANGUAGE_CHOICES}
          onChange={(language) => set({ language })}
        />
      </SettingRow>
      <SettingRow label={t('settings_model')}>
        <Menu label={t('settings_model')} value={settings.model} choices={MODEL_CHOICES} onChange={(model) => set({ model })} />
      </SettingRow>
      <label className="form-label" htmlFor="dictionary">
        {t('settings_dictionary')}
        <span className="field-note">{t('settings_dictionary_note')}</span>
      </label>
      <TextField
        multiline
        id="dictionary"
        className="text-area"
        rows={3}
        placeholder={t('settings_dictionary_ph')}
        value={settings.dictionary}
        onCommit={(dictionary) => set({ dictionary })}
      />

      <h3>{t('settings_input')}</h3>
      <SettingRow label={t('settings_hotkey')} note={t('settings_hotkey_note')}>
        <Menu
          label={t('settings_hotkey')}
          value={settings.hotkey}
          choices={HOTKEY_CHOICES}
          labelOf={hotkeyLabel}
          onChange={(hotkey) => set({ hotkey })}
        />
      </SettingRow>
      <SettingRow label={t('settings_mode')} note={t('settings_hotkey_note')}>
        <Menu
          label={t('settings_mode')}
          value={settings.mode}
          choices={[
            { value: 'hold', label: t('settings_mode_hold') },
            { value: 'toggle', label: t('settings_mode_toggle') },
          ]}
          onChange={(mode) => set({ mode })}
        />
      </SettingRow>

      <h3>{t('settings_repl')}</h3>
      <ReplacementRules rules={settings.replacements} t={t} commit={commit} />

      <h3>{t('settings_pl')}</h3>
      <p className="field-note" style={{ marginTop: -6 }}>
        {t('settings_pl_note')}
      </p>
      <SettingRow label={t('settings_pl_enable')}>
        <ToggleSwitch
          label={t('settings_pl_enable')}
          checked={settings.personal_learning}
          onChange={(personal_learning) => set({ personal_learning })}
        />
      </SettingRow>
      {settings.personal_learning && (
        <>
          <SettingRow label={t('settings_pl_filler')} note={t('settings_pl_filler_note')}>
            <ToggleSwitch
              label={t('settings_pl_filler')}
              checked={settings.filler_removal}
              onChange={(filler_removal) => set({ filler_removal })}
            />
          </SettingRow>
          {settings.filler_removal && (
            <TextField
              multiline
              commitAlways
              className="text-area"
              rows={2}
              aria-label={t('settings_pl_filler')}
              placeholder={t('settings_pl_filler_ph')}
              value={settings.fillers.join('、')}
              onCommit={(text) => set({ fillers: parseFillers(text) })}
            />
          )}
          <SettingRow label={t('settings_pl_correction')} note={t('settings_pl_correction_note')}>
            <Menu
              label={t('settings_pl_correction')}
              value={settings.correction_hotkey}
              labelOf={hotkeyLabel}
              choices={[
                { value: '', label: t('settings_pl_correction_off') },
                ...HOTKEY_CHOICES.filter((c) => c.value !== settings.hotkey),
              ]}
              onChange={(correction_hotkey) => set({ correction_hotkey })}
            />
          </SettingRow>
        </>
      )}

      <h3>{t('settings_behavior')}</h3>
      <SettingRow label={t('settings_autostart')} note={t('settings_autostart_note')}>
        <ToggleSwitch
          label={t('settings_autostart')}
          checked={settings.launch_at_login}
          onChange={(launch_at_login) => set({ launch_at_login })}
        />
      </SettingRow>
      <SettingRow label={t('settings_sound')}>
        <ToggleSwitch label={t('settings_sound')} checked={settings.sound_feedback} onChange={(sound_feedback) => set({ sound_feedback })} />
      </SettingRow>
      <SettingRow label={t('settings_auto_enter')}>
        <ToggleSwitch label={t('settings_auto_enter')} checked={settings.auto_enter} onChange={(auto_enter) => set({ auto_enter })} />
      </SettingRow>
      <SettingRow label={t('settings_restore_clipboard')}>
        <ToggleSwitch
          label={t('settings_restore_clipboard')}
          checked={settings.restore_clipboard}
          onChange={(restore_clipboard) => set({ restore_clipboard })}
        />
      </SettingRow>

      <h3>{t('settings_ai')}</h3>
      <AiSection
        ai={settings.ai}
        t={t}
        catalog={catalog}
        setAi={setAi}
        setKey={setKey}
        openUrl={openUrl}
        openKieSignup={openKieSignup}
        test={{ running: testRunning, result: testResult, ok: testOk, run: runTest }}
      />

      <h3>{t('settings_about')}</h3>
      <UpdateBox t={t} />
    </div>
  );
}

function ReplacementRules({ rules, t, commit }: { rules: Replacement[]; t: Translate; commit: Commit }) {
  // Each change is applied to the newest list by position: the core only ever
  // appends to it, so a position still names the same rule.
  const editRule = (i: number, part: Partial<Replacement>) =>
    commit((cur) => ({ replacements: cur.replacements.map((r, j) => (j === i ? { ...r, ...part } : r)) }));
  const removeRule = (i: number) => commit((cur) => ({ replacements: cur.replacements.filter((_, j) => j !== i) }));
  const addRule = () => commit((cur) => ({ replacements: [...cur.replacements, { from: '', to: '', enabled: true }] }));

  return (
    <>
      <p className="field-note" style={{ marginTop: -6 }}>
        {t('settings_repl_note')}
      </p>
      {rules.length === 0 && <p className="muted small">{t('settings_repl_empty')}</p>}
      {rules.map((rule, i) => (
        <div className="repl-row" key={i}>
          <TextField
            className="text-input"
            aria-label={t('settings_repl_from')}
            placeholder={t('settings_repl_from_ph')}
            value={rule.from}
            onCommit={(from) => editRule(i, { from })}
          />
          <span className="repl-arrow" aria-hidden="true">
            →
          </span>
          <TextField
            className="text-input"
            aria-label={t('settings_repl_to')}
            placeholder={t('settings_repl_to_ph')}
            value={rule.to}
            onCommit={(to) => editRule(i, { to })}
          />
          <ToggleSwitch checked={rule.enabled} onChange={(enabled) => editRule(i, { enabled })} />
          <button className="ghost" onClick={() => removeRule(i)}>
            {t('settings_repl_remove')}
          </button>
        </div>
      ))}
      <div className="report-actions">
        <button onClick={addRule}>{t('settings_repl_add')}</button>
        {rules.length > 1 && <span className="field-note">{t('settings_repl_order')}</span>}
      </div>
    </>
  );
}

function AiSection({ ai, t, catalog, setAi, setKey, openUrl, openKieSignup, test }: {
  ai: AiSettings;
  t: Translate;
  catalog: AiProviderInfo[];
  setAi: (part: Partial<AiSettings>) => Promise<boolean>;
  setKey: (key: string) => Promise<boolean>;
  openUrl: (url: string) => void;
  openKieSignup: () => void;
  test: { running: boolean; result: string; ok: boolean; run: () => void };
}) {
  const entry = catalog.find((p) => p.id === ai.provider);
  const knownModel = entry !== undefined && entry.models.slice(1).some((m) => m.id === ai.model);
  const providerChoices: Choice[] = catalog.map((p) => ({ value: p.id, label: p.label }));
  if (ai.provider === 'custom') providerChoices.push({ value: 'custom', label: t('settings_ai_provider_legacy') });

  return (
    <>
      <SettingRow label={t('settings_ai_enabled')}>
        <ToggleSwitch label={t('settings_ai_enabled')} checked={ai.enabled} onChange={(enabled) => setAi({ enabled })} />
      </SettingRow>
      <div className="online-notice">
        <div className="online-notice-title">{`⚠ ${t('settings_ai_online_title')}`}</div>
        <p className="small">{t('settings_ai_online_body')}</p>
      </div>
      {ai.enabled && (
        <>
          <SettingRow label={t('settings_ai_provider')}>
            {catalog.length === 0 && ai.provider !== 'custom' ? (
              // nothing to choose from until the catalogue is there
              <select aria-label={t('settings_ai_provider')} value="" onChange={() => undefined} />
            ) : (
              <Menu
                label={t('settings_ai_provider')}
                value={ai.provider}
                choices={providerChoices}
                onChange={(provider) => setAi({ provider, model: '' })}
              />
            )}
          </SettingRow>
          <div className="api-hint">
            <div className="api-hint-title">{t('settings_ai_where')}</div>
            <p className="small">{t('settings_ai_where_body')}</p>
            {entry && (
              <button className="link-button" onClick={() => openUrl(entry.key_url)}>
                {`${t('settings_ai_get_key')}（${entry.label}）`}
              </button>
            )}{' '}
            {entry?.id !== 'kie' && (
              <button className="link-button" onClick={openKieSignup}>
                {t('settings_ai_kie_link')}
              </button>
            )}
            <p className="field-note" style={{ marginTop: 6 }}>
              <span className="pr-badge">PR</span>
              {t('settings_ai_pr')}
            </p>
          </div>
          <label className="form-label" htmlFor="ai-key">
            {t('settings_ai_key')}
            <span className="field-note">{t('settings_ai_key_note')}</span>
          </label>
          <TextField
            type="password"
            id="ai-key"
            className="text-input wide"
            autoComplete="off"
            placeholder={t('settings_ai_key_ph')}
            value={ai.api_key}
            onCommit={setKey}
          />
          {ai.api_key === '' && ai.api_key_unopened === true && (
            <p className="warn small">
              {t('settings_ai_key_unopened')}{' '}
              <button className="link-button" onClick={() => setKey('')}>
                {t('settings_ai_key_forget')}
              </button>
            </p>
          )}
          <label className="form-label" htmlFor="ai-model">
            {t('settings_ai_model')}
          </label>
          {entry ? (
            <select
              id="ai-model"
              className="text-input wide"
              value={knownModel ? ai.model : ''}
              onChange={(e) => setAi({ model: e.target.value })}
            >
              {entry.models.map((m, i) => (
                <option key={i === 0 ? '' : m.id} value={i === 0 ? '' : m.id}>
                  {i === 0 ? `${m.label} ${t('settings_ai_model_default')}` : m.label}
                </option>
              ))}
            </select>
          ) : (
            <TextField id="ai-model" className="text-input wide" value={ai.model} onCommit={(model) => setAi({ model })} />
          )}
          {ai.provider === 'custom' && (
            <>
              <label className="form-label" htmlFor="ai-base">
                {t('settings_ai_base_url')}
                <span className="field-note">{t('settings_ai_base_url_note')}</span>
              </label>
              <TextField
                id="ai-base"
                className="text-input wide"
                placeholder="https://api.example.com/v1"
                value={ai.base_url}
                onCommit={(base_url) => setAi({ base_url })}
              />
            </>
          )}
          <div className="report-actions" style={{ marginTop: 10 }}>
            <button disabled={test.running} onClick={test.run}>
              {test.running ? t('settings_ai_testing') : t('settings_ai_test')}
            </button>
            <span className="field-note">{t('settings_ai_test_note')}</span>
          </div>
          {test.result !== '' && <p className={test.ok ? 'small muted' : 'small error'}>{test.result}</p>}
          <p className="warn small">{t('settings_ai_key_warning')}</p>
        </>
      )}
      <div className={ai.enabled ? 'presets' : 'presets disabled'}>
        <div className="presets-head">
          {t('settings_ai_presets')}
          {!ai.enabled && <span className="tag">{t('settings_ai_off_tag')}</span>}
        </div>
        {ai.presets.map((p, i) => (
          <label className="preset-row" key={i}>
            <input
              type="radio"
              name="preset"
              checked={ai.active_preset === p.id}
              disabled={!ai.enabled}
              onChange={() => setAi({ active_preset: p.id })}
            />
            <span className="preset-name">{p.name}</span>
            {p.id !== 'custom' && <span className="preset-desc">{presetDescription(p.prompt)}</span>}
          </label>
        ))}
        {ai.enabled && ai.active_preset === 'custom' && (
          <>
            <label className="form-label" htmlFor="ai-prompt">
              {t('settings_ai_prompt')}
              <span className="field-note">{t('settings_ai_prompt_note')}</span>
            </label>
            <TextField
              multiline
              id="ai-prompt"
              className="text-input wide"
              rows={5}
              placeholder={t('settings_ai_prompt_ph')}
              value={ai.system_prompt}
              onCommit={(system_prompt) => setAi({ system_prompt })}
            />
          </>
        )}
      </div>
      <p className="muted small" style={{ marginTop: 12 }}>
        {t('settings_ai_note')}
      </p>
    </>
  );
}
