import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useMemo } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AiProviderInfo } from '../../src/coreRecords';
import { makeTranslator } from '../../src/i18n';
import type { Settings } from '../../src/settings';
import { useSettingsCopy, type SettingsCopy } from '../../src/settingsCopy';
import { SettingsView } from '../../src/views/SettingsView';
import { FakeCore, settingsRecord } from '../support/fakeCore';
import { HEAVY_CASE_MS } from '../support/limits';

// Every case renders the whole settings view, the largest of the frame's views.
vi.setConfig({ testTimeout: HEAVY_CASE_MS });

vi.mock('../../src/update/UpdateBox', () => ({ UpdateBox: () => <div className="update-box" data-testid="update-box" /> }));

// The sign-up address with the deployment's referral code, as the program's catalogue gives it.
const KIE_SIGNUP_URL = 'https://kie.example/?ref=0123456789abcdef0123456789abcdef';

const CATALOG: AiProviderInfo[] = [
  { id: 'deepseek', label: 'DeepSeek', key_url: 'https://deepseek.example/keys', models: [{ id: 'ds-flash', label: 'DS Flash' }, { id: 'ds-pro', label: 'DS Pro' }] },
  { id: 'openai', label: 'ChatGPT（OpenAI）', key_url: 'https://openai.example/keys', models: [{ id: 'luna', label: 'Luna' }, { id: 'terra', label: 'Terra' }, { id: 'sol', label: 'Sol' }] },
  { id: 'kie', label: 'KIE.ai', key_url: KIE_SIGNUP_URL, models: [{ id: 'k1', label: 'K1' }, { id: 'luna', label: 'Luna (KIE)' }] },
];

const PRESETS = [
  { id: 'tidy', name: '整える', prompt: 'あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよ' },
  { id: 'organize', name: '整理', prompt: '短い' },
  { id: 'custom', name: 'カスタム', prompt: '' },
];

function record(overrides: Record<string, unknown> = {}, ai: Record<string, unknown> = {}): Settings {
  const base = settingsRecord(overrides) as unknown as Settings;
  return { ...base, ai: { ...base.ai, presets: PRESETS, ...ai } };
}

let copy!: SettingsCopy;

function Harness({ initial }: { initial: Settings | null }) {
  const c = useSettingsCopy();
  copy = c;
  useEffect(() => {
    if (initial) c.loaded(initial);
  }, [initial, c.loaded]);
  const t = useMemo(() => makeTranslator(c.settings?.ui_language), [c.settings?.ui_language]);
  return <SettingsView settings={c.settings} t={t} onSaved={c.saved} saveSettings={c.save} />;
}

function core(answers: Record<string, unknown> = {}) {
  return new FakeCore({
    ai_catalog: { value: CATALOG },
    update_settings: { value: null },
    open_url: { value: null },
    ...(answers as object),
  });
}

async function show(initial: Settings | null) {
  await act(async () => {
    render(<Harness initial={initial} />);
  });
}

function saves(c: FakeCore): Settings[] {
  return c.calls.filter((x) => x.cmd === 'update_settings').map((x) => x.args.settings as Settings);
}

function select(name: string): HTMLSelectElement {
  return screen.getByRole('combobox', { name }) as HTMLSelectElement;
}

function options(el: HTMLSelectElement): Array<[string, string]> {
  return [...el.options].map((o) => [o.value, o.textContent ?? '']);
}

async function choose(el: HTMLElement, value: string) {
  await act(async () => {
    fireEvent.change(el, { target: { value } });
  });
}

async function toggle(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole('checkbox', { name }));
  });
}

async function typeAndLeave(el: HTMLElement, text: string | null) {
  await act(async () => {
    fireEvent.focus(el);
    if (text !== null) fireEvent.change(el, { target: { value: text } });
    fireEvent.blur(el);
  });
}

async function click(el: HTMLElement) {
  await act(async () => {
    fireEvent.click(el);
  });
}

afterEach(() => {
  vi.useRealTimers();
});

describe('SettingsView layout', () => {
  it('shows only the loading note while there are no settings, with the catalogue already asked for', async () => {
    const c = core();
    await show(null);
    expect(document.querySelector('.panel.settings')?.textContent).toBe('読み込み中…');
    expect(c.commands()).toEqual(['ai_catalog']);
  });

  it('shows the eight section headings in order, the update box last', async () => {
    core();
    await show(record());
    expect([...document.querySelectorAll('.panel.settings > h3')].map((h) => h.textContent)).toEqual([
      '表示',
      '音声認識',
      '入力',
      '置換ルール',
      'パーソナル学習',
      '動作',
      'AI整形',
      'KORU について',
    ]);
    expect(document.querySelector('.panel.settings')?.lastElementChild?.getAttribute('data-testid')).toBe('update-box');
  });

  it('draws rows and switches in the shared markup', async () => {
    core();
    await show(record());
    const row = screen.getByText('ホットキー').closest('.field') as HTMLElement;
    expect(row.querySelector('.field-label')?.textContent).toBe('ホットキー');
    expect(row.querySelector('.field-note')?.textContent).toBe('変更はすぐに反映されます（再起動は不要です）');
    const sw = screen.getByRole('checkbox', { name: '効果音' }).closest('label') as HTMLElement;
    expect(sw.className).toBe('switch');
    expect(sw.lastElementChild?.className).toBe('track');
    const noNote = screen.getByText('効果音').closest('.field') as HTMLElement;
    expect(noNote.querySelector('.field-note')).toBeNull();
  });

  it('offers the fixed option lists with their labels in every language', async () => {
    core();
    await show(record({ ui_language: 'en' }));
    expect(options(select('Display language'))).toEqual([
      ['ja', '日本語'],
      ['en', 'English'],
      ['zh', '中文'],
    ]);
    expect(options(select('Model'))).toEqual([
      ['base', 'base（速い・粗い）'],
      ['small', 'small（バランス・推奨）'],
      ['medium', 'medium（重い・高精度）'],
    ]);
    const spoken = options(select('Language'));
    expect(spoken).toHaveLength(16);
    expect(spoken[0]).toEqual(['auto', 'Auto / 自動判定']);
    expect(spoken[15]).toEqual(['th', 'ไทย (th)']);
    expect(options(select('Hotkey')).map(([, l]) => l)).toEqual([
      'Right Alt', 'Left Alt', 'Right Ctrl', 'Left Ctrl', 'Right Shift', 'Caps Lock', 'F8', 'F9', 'F10', 'F11', 'F12',
    ]);
  });

  it('shows a stored value outside a menu without changing it', async () => {
    const c = core();
    await show(record({ model: 'large-v3' }));
    const model = select('モデル');
    expect(model.value).toBe('large-v3');
    expect(model.selectedOptions[0].disabled).toBe(true);
    expect(saves(c)).toHaveLength(0);
  });
});

describe('SettingsView, a settings file that could not be read and was kept', () => {
  const KEPT = '/home/user/.koru/settings.json.broken';
  const note = () => document.querySelector('.panel.settings > p.warn.small:first-child');

  it.each([
    ['ja', `設定ファイルを読めなかったため、既定の設定から始めました。読めなかったファイルはここに残してあります： ${KEPT}`],
    ['en', `The settings file could not be read, so KORU started from the default settings. The unreadable file is kept here: ${KEPT}`],
    ['zh', `无法读取设置文件，KORU 已从默认设置开始。无法读取的文件保存在这里： ${KEPT}`],
  ])('is told in %s at the top of the tab, with where it is', async (lang, text) => {
    core();
    await show(record({ ui_language: lang, settings_file_kept: KEPT }));
    expect(note()?.textContent).toBe(text);
  });

  it('is not mentioned while nothing was kept', async () => {
    core();
    await show(record());
    expect(note()).toBeNull();
  });

  it('appears once the core announces the record with it, and stays through saves', async () => {
    const c = core();
    await show(record());
    await act(async () => {
      copy.announced({ ...record(), auto_enter: true, settings_file_kept: KEPT });
    });
    expect(note()?.textContent).toContain(KEPT);
    await toggle('効果音');
    expect(saves(c)).toHaveLength(1);
    expect(note()?.textContent).toContain(KEPT);
  });
});

describe('SettingsView saving', () => {
  it.each([
    // [what, act, expected part of the sent record]
    ['theme menu', async () => choose(select('テーマ'), 'dark'), { theme: 'dark' }],
    ['spoken language', async () => choose(select('認識する言語'), 'auto'), { language: 'auto' }],
    ['model menu', async () => choose(select('モデル'), 'medium'), { model: 'medium' }],
    ['hotkey menu', async () => choose(select('ホットキー'), 'F9'), { hotkey: 'F9', correction_hotkey: 'ControlRight' }],
    ['mode menu', async () => choose(select('録音方法'), 'toggle'), { mode: 'toggle' }],
    ['login switch', async () => toggle('ログイン時に起動'), { launch_at_login: true }],
    ['sound switch', async () => toggle('効果音'), { sound_feedback: false }],
    ['enter switch', async () => toggle('挿入後に Enter を送る'), { auto_enter: true }],
    ['clipboard switch', async () => toggle('挿入後にクリップボードを元に戻す'), { restore_clipboard: false }],
    ['learning switch', async () => toggle('パーソナル学習を使う'), { personal_learning: true }],
  ])('%s sends the whole record with the change', async (_, run, part) => {
    const c = core();
    const initial = record();
    await show(initial);
    await run();
    expect(saves(c)).toEqual([{ ...initial, ...part }]);
    expect(document.querySelector('h3 .saved-flash')?.textContent).toBe('保存しました');
  });

  it('the flash sits in the first heading and clears 1600 ms after the answer', async () => {
    vi.useFakeTimers();
    core();
    await show(record());
    await toggle('効果音');
    const first = document.querySelector('.panel.settings > h3') as HTMLElement;
    expect(first.querySelector('.saved-flash')?.textContent).toBe('保存しました');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1599);
    });
    expect(first.querySelector('.saved-flash')).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(first.querySelector('.saved-flash')).toBeNull();
  });

  it('a failed save shows the own note, logs the core text and keeps the record', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core({ update_settings: { error: '設定の保存に失敗: Is a directory (os error 21)' } });
    await show(record());
    await choose(select('表示言語'), 'en');
    expect(document.querySelector('.saved-flash')?.textContent).toBe('保存に失敗しました');
    expect(error).toHaveBeenCalledWith('update_settings:', '設定の保存に失敗: Is a directory (os error 21)');
    expect(select('表示言語').value).toBe('ja');
    expect(copy.settings?.ui_language).toBe('ja');
  });

  it('a changed display language redraws the view in that language after the save', async () => {
    core();
    await show(record());
    await choose(select('表示言語'), 'zh');
    const zh = makeTranslator('zh');
    expect(document.querySelector('.panel.settings > h3')?.firstChild?.textContent).toBe(zh('settings_appearance'));
    expect(document.querySelector('.saved-flash')?.textContent).toBe(zh('settings_saved'));
  });

  it('builds each save from the newest copy, keeping a rule the core learned', async () => {
    const c = core();
    await show(record());
    const learned = { from: 'ノーション', to: 'Notion', enabled: true };
    act(() => copy.announced(record({ replacements: [learned] })));
    await toggle('効果音');
    expect(saves(c)[0].replacements).toEqual([learned]);
  });
});

describe('SettingsView text fields', () => {
  it('commit on leaving only when the text differs, unchanged and untrimmed', async () => {
    const c = core();
    await show(record({ dictionary: 'KORU' }));
    const field = document.getElementById('dictionary') as HTMLTextAreaElement;
    expect(field.className).toBe('text-area');
    expect(field.rows).toBe(3);
    expect(field.placeholder).toBe('KORU, コル, Claude Code');
    await typeAndLeave(field, null);
    expect(saves(c)).toHaveLength(0);
    await act(async () => {
      fireEvent.change(field, { target: { value: ' KORU, Claude ' } });
    });
    expect(saves(c)).toHaveLength(0);
    await typeAndLeave(field, ' KORU, Claude ');
    expect(saves(c).map((s) => s.dictionary)).toEqual([' KORU, Claude ']);
    await typeAndLeave(field, null);
    expect(saves(c)).toHaveLength(1);
  });

  it('after a failed save keep the typed text and send it again on the next leave', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const c = core({ update_settings: { error: 'x' } });
    await show(record());
    const field = document.getElementById('dictionary') as HTMLTextAreaElement;
    await typeAndLeave(field, 'Claude');
    expect(field.value).toBe('Claude');
    c.answer('update_settings', { value: null });
    await typeAndLeave(field, null);
    expect(saves(c).map((s) => s.dictionary)).toEqual(['Claude', 'Claude']);
    expect(copy.settings?.dictionary).toBe('Claude');
  });
});

describe('SettingsView replacement rules', () => {
  const rules = [
    { from: 'a', to: 'A', enabled: true },
    { from: 'b', to: 'B', enabled: false },
    { from: 'c', to: 'C', enabled: true },
  ];

  function rows() {
    return [...document.querySelectorAll('.repl-row')].map((row) => {
      const [from, to] = [...row.querySelectorAll('input.text-input')] as HTMLInputElement[];
      return [from.value, to.value, (row.querySelector('input[type=checkbox]') as HTMLInputElement).checked];
    });
  }

  it('an empty list shows its note, no order note, and adding appends an enabled empty rule', async () => {
    const c = core();
    await show(record());
    expect(screen.getByText('置換ルールはまだありません。').className).toBe('muted small');
    expect(screen.queryByText('ルールは上から順に適用されます。')).toBeNull();
    await click(screen.getByText('ルールを追加'));
    expect(saves(c)[0].replacements).toEqual([{ from: '', to: '', enabled: true }]);
    expect(rows()).toEqual([['', '', true]]);
    expect(screen.queryByText('ルールは上から順に適用されます。')).toBeNull();
  });

  it('shows each rule with its fields and the order note for more than one', async () => {
    core();
    await show(record({ replacements: rules }));
    expect(rows()).toEqual([
      ['a', 'A', true],
      ['b', 'B', false],
      ['c', 'C', true],
    ]);
    const first = document.querySelector('.repl-row') as HTMLElement;
    expect(first.querySelector('.repl-arrow')?.getAttribute('aria-hidden')).toBe('true');
    expect(screen.getAllByRole('textbox', { name: '置換前' })[0].getAttribute('placeholder')).toBe('例: ノーション');
    expect(screen.getByText('ルールは上から順に適用されます。')).toBeTruthy();
  });

  it.each([
    ['edit "to" of the second', async () => typeAndLeave(screen.getAllByRole('textbox', { name: '置換後' })[1], 'BB'), [rules[0], { ...rules[1], to: 'BB' }, rules[2]]],
    ['switch the second on', async () => click(document.querySelectorAll('.repl-row input[type=checkbox]')[1] as HTMLElement), [rules[0], { ...rules[1], enabled: true }, rules[2]]],
    ['remove the first', async () => click(screen.getAllByText('削除')[0]), [rules[1], rules[2]]],
  ])('%s commits the list with only that change', async (_, run, expected) => {
    const c = core();
    await show(record({ replacements: rules }));
    await run();
    expect(saves(c).map((s) => s.replacements)).toEqual([expected]);
  });

  it('after removing a rule above an edited one, every row shows its own rule and leaving commits nothing', async () => {
    const c = core();
    await show(record({ replacements: rules }));
    await typeAndLeave(screen.getAllByRole('textbox', { name: '置換前' })[1], 'bee');
    await click(screen.getAllByText('削除')[0]);
    expect(rows()).toEqual([
      ['bee', 'B', false],
      ['c', 'C', true],
    ]);
    const count = saves(c).length;
    await typeAndLeave(screen.getAllByRole('textbox', { name: '置換前' })[1], null);
    await typeAndLeave(screen.getAllByRole('textbox', { name: '置換前' })[0], null);
    expect(saves(c)).toHaveLength(count);
  });

  it('an edit not yet saved does not move to another row when a row above goes', async () => {
    const c = core({ update_settings: 'pending' });
    await show(record({ replacements: rules }));
    const secondFrom = screen.getAllByRole('textbox', { name: '置換前' })[1];
    await act(async () => {
      fireEvent.change(secondFrom, { target: { value: 'typing' } });
    });
    await click(screen.getAllByText('削除')[0]);
    await c.settle('update_settings', { value: null });
    expect(rows().map((r) => r[0])).toEqual(['b', 'c']);
  });
});

describe('SettingsView personal learning', () => {
  it('hides the filler and correction controls while learning is off, keeping their values', async () => {
    core();
    await show(record({ personal_learning: false, filler_removal: true, fillers: ['えー'] }));
    expect(screen.queryByText('フィラーを取り除く')).toBeNull();
    expect(screen.queryByText('訂正キー')).toBeNull();
  });

  it('shows the filler field only while filler removal is on', async () => {
    core();
    await show(record({ personal_learning: true, filler_removal: false, fillers: ['えー'] }));
    expect(screen.getByText('フィラーを取り除く')).toBeTruthy();
    expect(screen.queryByRole('textbox', { name: 'フィラーを取り除く' })).toBeNull();
    expect(screen.getByText('訂正キー')).toBeTruthy();
  });

  it.each([
    ['unchanged', null, ['えー', 'あのー']],
    ['separators', 'a、b,c\nd', ['a', 'b', 'c', 'd']],
    ['full-width comma stays inside a word', 'a，b、c', ['a，b', 'c']],
    ['trimmed pieces, ideographic space and CR included', ' a \u3000、\r\nb\t', ['a', 'b']],
    ['duplicates and order kept', 'b、a、b', ['b', 'a', 'b']],
    ['only separators and spaces', ' 、 , \n\u3000', []],
  ])('the filler field commits at every leave: %s', async (_, text, fillers) => {
    const c = core();
    await show(record({ personal_learning: true, filler_removal: true, fillers: ['えー', 'あのー'] }));
    const field = screen.getByRole('textbox', { name: 'フィラーを取り除く' }) as HTMLTextAreaElement;
    expect(field.value).toBe('えー、あのー');
    expect(field.rows).toBe(2);
    await typeAndLeave(field, text);
    expect(saves(c).map((s) => s.fillers)).toEqual([fillers]);
    expect(document.querySelector('.saved-flash')?.textContent).toBe('保存しました');
  });

  it('the correction menu offers "off" and every key but the hotkey', async () => {
    const c = core();
    await show(record({ personal_learning: true, hotkey: 'AltRight', correction_hotkey: 'ControlRight' }));
    const menu = select('訂正キー');
    expect(options(menu)[0]).toEqual(['', '使わない']);
    expect(options(menu).map(([v]) => v)).not.toContain('AltRight');
    expect(options(menu)).toHaveLength(11);
    await choose(select('ホットキー'), 'ControlRight');
    expect(saves(c)[0]).toMatchObject({ hotkey: 'ControlRight', correction_hotkey: 'ControlRight' });
    const after = select('訂正キー');
    expect([...after.options].filter((o) => !o.disabled).map((o) => o.value)).not.toContain('ControlRight');
    expect(after.value).toBe('ControlRight');
    expect(after.selectedOptions[0].textContent).toBe('Right Ctrl');
    await choose(after, '');
    expect(saves(c)[1]).toMatchObject({ hotkey: 'ControlRight', correction_hotkey: '' });
  });
});

describe('SettingsView AI section', () => {
  function providerMenu() {
    return select('プロバイダ');
  }

  it('while off: notice and presets only, disabled with the tag, no custom instruction', async () => {
    core();
    await show(record({}, { enabled: false, active_preset: 'custom' }));
    expect(document.querySelector('.online-notice-title')?.textContent).toBe('⚠ オンでインターネット接続が発生します');
    expect(screen.queryByRole('combobox', { name: 'プロバイダ' })).toBeNull();
    expect(document.querySelector('.api-hint')).toBeNull();
    expect(document.getElementById('ai-key')).toBeNull();
    expect(screen.queryByText('接続テスト')).toBeNull();
    const presets = document.querySelector('.presets') as HTMLElement;
    expect(presets.className).toBe('presets disabled');
    expect(presets.querySelector('.presets-head .tag')?.textContent).toBe('AI連携オフのため無効');
    expect([...presets.querySelectorAll('input[type=radio]')].every((r) => (r as HTMLInputElement).disabled)).toBe(true);
    expect(document.getElementById('ai-prompt')).toBeNull();
  });

  it('lists the presets with their descriptions, custom without one', async () => {
    const c = core();
    await show(record({}, { enabled: true, active_preset: 'tidy' }));
    const rows = [...document.querySelectorAll('.preset-row')];
    expect(rows.map((r) => r.querySelector('.preset-name')?.textContent)).toEqual(['整える', '整理', 'カスタム']);
    expect(rows.map((r) => r.querySelector('.preset-desc')?.textContent ?? null)).toEqual([
      `${PRESETS[0].prompt.slice(0, 34)}…`,
      '短い…',
      null,
    ]);
    expect((rows[0].querySelector('input') as HTMLInputElement).checked).toBe(true);
    await click(rows[2].querySelector('input') as HTMLElement);
    expect(saves(c)[0].ai).toMatchObject({ active_preset: 'custom', presets: PRESETS });
    const prompt = document.getElementById('ai-prompt') as HTMLTextAreaElement;
    expect(prompt.className).toBe('text-input wide');
    expect(prompt.rows).toBe(5);
    await typeAndLeave(prompt, '敬体で');
    expect(saves(c)[1].ai).toMatchObject({ active_preset: 'custom', system_prompt: '敬体で' });
  });

  it('the provider menu lists the catalogue, and choosing one stores the default model', async () => {
    const c = core();
    await show(record({}, { enabled: true, provider: 'openai', model: 'luna' }));
    expect(options(providerMenu())).toEqual([
      ['deepseek', 'DeepSeek'],
      ['openai', 'ChatGPT（OpenAI）'],
      ['kie', 'KIE.ai'],
    ]);
    await choose(providerMenu(), 'kie');
    expect(saves(c)[0].ai).toMatchObject({ provider: 'kie', model: '' });
  });

  it('offers the legacy "custom" entry only while it is stored, with the base address field', async () => {
    const c = core();
    await show(record({}, { enabled: true, provider: 'custom', model: 'my-model' }));
    expect(options(providerMenu()).at(-1)).toEqual(['custom', 'その他（OpenAI互換・旧設定）']);
    const base = document.getElementById('ai-base') as HTMLInputElement;
    expect(base.className).toBe('text-input wide');
    expect(base.placeholder).toMatch(/^https:\/\/.*\/v1$/);
    await typeAndLeave(base, 'https://llm.local/v1');
    const model = document.getElementById('ai-model') as HTMLInputElement;
    expect(model.tagName).toBe('INPUT');
    expect(model.value).toBe('my-model');
    await choose(providerMenu(), 'openai');
    expect(saves(c).map((s) => [s.ai.provider, s.ai.base_url, s.ai.model])).toEqual([
      ['custom', 'https://llm.local/v1', 'my-model'],
      ['openai', 'https://llm.local/v1', ''],
    ]);
    expect(options(providerMenu()).map(([v]) => v)).not.toContain('custom');
    expect(document.getElementById('ai-base')).toBeNull();
  });

  it.each([
    // [stored model, menu shows]
    ['', ''],
    ['luna', ''],
    ['terra', 'terra'],
    ['gone', ''],
  ])('stored model %j shows %j in the model menu', async (stored, shown) => {
    const c = core();
    await show(record({}, { enabled: true, provider: 'openai', model: stored }));
    const menu = document.getElementById('ai-model') as HTMLSelectElement;
    expect(options(menu)).toEqual([
      ['', 'Luna （既定）'],
      ['terra', 'Terra'],
      ['sol', 'Sol'],
    ]);
    expect(menu.value).toBe(shown);
    await choose(menu, '');
    expect(saves(c)[0].ai.model).toBe('');
  });

  it.each([
    // [provider, catalogue answers, key button opens, sign-up link shown]
    ['openai', true, 'https://openai.example/keys', true],
    ['kie', true, KIE_SIGNUP_URL, false],
    ['custom', true, null, true],
    ['openai', false, null, true],
  ])('provider %s (catalogue %s): key page %s, sign-up link %s', async (provider, answered, keyUrl, signup) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const c = core({ ai_catalog: answered ? { value: CATALOG } : { error: 'x' } });
    await show(record({}, { enabled: true, provider }));
    const hint = document.querySelector('.api-hint') as HTMLElement;
    const buttons = [...hint.querySelectorAll('button.link-button')] as HTMLElement[];
    const keyButton = buttons.find((b) => b.textContent?.startsWith('APIキーを取得'));
    if (keyUrl) {
      const label = CATALOG.find((p) => p.id === provider)!.label;
      expect(keyButton?.textContent).toBe(`APIキーを取得（${label}）`);
      await click(keyButton!);
      expect(c.calls.at(-1)).toEqual({ cmd: 'open_url', args: { url: keyUrl } });
    } else {
      expect(keyButton).toBeUndefined();
    }
    const signupButton = buttons.find((b) => b.textContent === 'KIE.ai に登録');
    expect(signupButton !== undefined).toBe(signup);
    if (signupButton) {
      // The address is the program's: a catalogue that failed is asked for again.
      c.answer('ai_catalog', { value: CATALOG });
      await click(signupButton);
      expect(c.calls.at(-1)).toEqual({ cmd: 'open_url', args: { url: KIE_SIGNUP_URL } });
      expect(c.commands().filter((cmd) => cmd === 'ai_catalog')).toHaveLength(answered ? 1 : 2);
    }
    expect(hint.querySelector('.field-note .pr-badge')?.textContent).toBe('PR');
  });

  it('the sign-up link waits for the address while the catalogue loads, and opens nothing without one', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const c = core({ ai_catalog: 'pending' });
    await show(record({}, { enabled: true, provider: 'openai' }));
    const signup = () => [...document.querySelectorAll('.api-hint button.link-button')].find(
      (b) => b.textContent === 'KIE.ai に登録',
    ) as HTMLElement;
    await click(signup());
    expect(c.commands()).toEqual(['ai_catalog', 'ai_catalog']);
    await c.settle('ai_catalog', { value: CATALOG.filter((p) => p.id !== 'kie') });
    await c.settle('ai_catalog', { value: CATALOG });
    expect(c.calls.at(-1)).toEqual({ cmd: 'open_url', args: { url: KIE_SIGNUP_URL } });

    // A catalogue without the entry, and a request that fails: nothing is opened.
    c.answer('ai_catalog', { value: CATALOG.filter((p) => p.id !== 'kie') });
    await click(signup());
    c.answer('ai_catalog', { error: 'boom' });
    await click(signup());
    expect(c.commands().filter((cmd) => cmd === 'open_url')).toHaveLength(1);
    expect(error).toHaveBeenCalledWith('ai_catalog:', 'boom');
  });

  it('a failed catalogue leaves the provider menu empty, logs, and makes the model a text field', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core({ ai_catalog: { error: 'boom' } });
    await show(record({}, { enabled: true, provider: 'openai', model: 'x' }));
    expect(error).toHaveBeenCalledWith('ai_catalog:', 'boom');
    expect(options(providerMenu())).toEqual([]);
    expect((document.getElementById('ai-model') as HTMLElement).tagName).toBe('INPUT');
  });

  it('the key field is a password field without autocompletion that follows the text rule', async () => {
    const c = core({ open_url: { error: 'ブラウザを開けません: x' } });
    await show(record({}, { enabled: true, api_key: 'sk-old' }));
    const key = document.getElementById('ai-key') as HTMLInputElement;
    expect(key.type).toBe('password');
    expect(key.className).toBe('text-input wide');
    expect(key.getAttribute('autocomplete')).toBe('off');
    expect(key.value).toBe('sk-old');
    await typeAndLeave(key, 'sk-new ');
    expect(saves(c)[0].ai.api_key).toBe('sk-new ');
  });

  it.each([
    ['success', { value: 'きょうは テストです' }, '接続できました: きょうは テストです', 'small muted'],
    ['failure', { error: 'APIキーが未設定です' }, 'APIキーが未設定です', 'small error'],
  ])('connection test %s', async (_, answer, line, classes) => {
    const c = core({ ai_test: 'pending' });
    await show(record({}, { enabled: true }));
    await click(screen.getByText('接続テスト'));
    const busy = screen.getByText('テスト中…') as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(c.calls.at(-1)).toEqual({ cmd: 'ai_test', args: {} });
    await c.settle('ai_test', answer);
    const result = screen.getByText(line);
    expect(result.className).toBe(classes);
    expect((screen.getByText('接続テスト') as HTMLButtonElement).disabled).toBe(false);
    expect(document.querySelector('p.warn.small')).not.toBeNull();
  });

  it('a key typed just before the test is saved before the test is sent', async () => {
    const c = core({ update_settings: 'pending', ai_test: { value: 'ok' } });
    await show(record({}, { enabled: true }));
    await typeAndLeave(document.getElementById('ai-key')!, 'sk-typed');
    await click(screen.getByText('接続テスト'));
    expect(c.commands()).not.toContain('ai_test');
    await c.settle('update_settings', { value: null });
    expect(c.commands().slice(-2)).toEqual(['update_settings', 'ai_test']);
    expect(screen.getByText('接続できました: ok')).toBeTruthy();
  });

  describe('a stored key that the keyring cannot open now', () => {
    const unopened = () => record({}, { enabled: true, api_key: '', api_key_unopened: true });
    const note = () => document.querySelector('#ai-key + p.warn.small');

    it.each([
      ['ja', 'APIキーは保存されていますが、キーリングがロックされているか応答しないため、今は開けません。キーリングのロックを解除してから KORU を起動し直すと使えます。新しいキーを入力すると置き換わります。 保存されたキーを削除'],
      ['en', 'An API key is stored, but it cannot be opened right now because your keyring is locked or not responding. Unlock the keyring and restart KORU to use it again. Entering a new key replaces it. Remove the stored key'],
      ['zh', '已保存 API 密钥，但密钥环已锁定或没有响应，现在无法打开。解锁密钥环后重新启动 KORU 即可使用。输入新的密钥会替换它。 删除已保存的密钥'],
    ])('is told in %s beside the empty key field', async (lang, text) => {
      core();
      await show(record({ ui_language: lang }, { enabled: true, api_key: '', api_key_unopened: true }));
      expect(note()?.textContent).toBe(text);
      expect((document.getElementById('ai-key') as HTMLInputElement).value).toBe('');
    });

    it('is not mentioned without the flag, nor while a key is shown', async () => {
      core();
      await show(record({}, { enabled: true, api_key: '' }));
      expect(note()).toBeNull();
      cleanup();
      core();
      await show(record({}, { enabled: true, api_key: 'sk-shown', api_key_unopened: true }));
      expect(note()).toBeNull();
    });

    it('is kept by every other save: the flag goes back with the empty key', async () => {
      const c = core();
      await show(unopened());
      await toggle('挿入後に Enter を送る');
      await choose(providerMenu(), 'deepseek');
      expect(saves(c).map((x) => [x.auto_enter, x.ai.api_key, x.ai.api_key_unopened])).toEqual([
        [true, '', true],
        [true, '', true],
      ]);
      expect(note()).not.toBeNull();
    });

    it('leaving the empty field untouched sends nothing', async () => {
      const c = core();
      await show(unopened());
      await typeAndLeave(document.getElementById('ai-key')!, null);
      expect(saves(c)).toEqual([]);
    });

    it.each([
      ['a new key typed', async () => typeAndLeave(document.getElementById('ai-key')!, 'sk-new'), 'sk-new'],
      ['the stored key removed on purpose', async () => click(screen.getByText('保存されたキーを削除')), ''],
    ])('%s lets it go: the flag is left out', async (_, act, key) => {
      const c = core();
      await show(unopened());
      await act();
      expect(saves(c)).toHaveLength(1);
      expect(saves(c)[0].ai.api_key).toBe(key);
      expect('api_key_unopened' in saves(c)[0].ai).toBe(false);
      expect(note()).toBeNull();
    });

    it('a failed removal keeps the note', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => undefined);
      core({ update_settings: { error: '設定の保存に失敗: x' } });
      await show(unopened());
      await click(screen.getByText('保存されたキーを削除'));
      expect(note()).not.toBeNull();
    });
  });

  it('turning AI on shows the provider controls and saves the whole ai section', async () => {
    const c = core();
    await show(record({}, { enabled: false }));
    await toggle('AI整形を使う');
    expect(saves(c)[0].ai).toEqual({ ...record().ai, enabled: true });
    expect(providerMenu()).toBeTruthy();
  });
});
