import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { SettingsViewProps, HomeViewProps, SetupViewProps } from '../src/views/types';
import { FakeCore, READY, settingsRecord } from './support/fakeCore';
import { mediaListenerCount, setPrefersDark, installMatchMedia } from './support/matchMedia';
import { HEAVY_CASE_MS } from './support/limits';

// Every case renders the whole frame.
vi.setConfig({ testTimeout: HEAVY_CASE_MS });

// The views of later work are stood in for by probes that show what the frame gives them.
const probe: { settings?: SettingsViewProps; setup?: SetupViewProps } = {};
vi.mock('../src/views/HomeView', () => ({
  HomeView: (p: HomeViewProps) => (
    <div data-testid="home">{JSON.stringify({ recording: p.recording, lastText: p.lastText, status: p.status, hotkey: p.settings?.hotkey ?? null, trayHost: p.trayHost })}</div>
  ),
}));
vi.mock('../src/views/SettingsView', () => ({
  SettingsView: (p: SettingsViewProps) => {
    probe.settings = p;
    return <div data-testid="settings">{p.settings ? JSON.stringify(p.settings.replacements) : 'none'}</div>;
  },
}));
vi.mock('../src/views/SetupView', () => ({
  SetupView: (p: SetupViewProps) => {
    probe.setup = p;
    return <div data-testid="setup" />;
  },
}));

const { MainApp } = await import('../src/MainApp');

function standardCore(overrides: Record<string, unknown> = {}) {
  return new FakeCore({
    setup_status: { value: READY },
    platform_warning: { value: '' },
    get_settings: { value: settingsRecord() },
    ...(overrides as object),
  });
}

async function renderFrame() {
  let result!: ReturnType<typeof render>;
  await act(async () => {
    result = render(<MainApp />);
  });
  return result;
}

function activeTab(): string {
  return document.querySelector('nav.tabs button.active')?.textContent ?? '';
}

function homeProps(): Record<string, unknown> {
  return JSON.parse(screen.getByTestId('home').textContent ?? '{}');
}

describe('MainApp start-up', () => {
  it('sends its three start-up commands together, without waiting for an answer', async () => {
    const core = new FakeCore({ setup_status: 'pending', platform_warning: 'pending', get_settings: 'pending' });
    await renderFrame();
    expect(core.commands()).toEqual(['setup_status', 'platform_warning', 'get_settings']);
    expect(core.calls.every((c) => Object.keys(c.args).length === 0)).toBe(true);
  });

  it.each([
    [true, true, 'ホーム'],
    [false, true, 'モデル'],
    [true, false, 'モデル'],
    [false, false, 'モデル'],
  ])('engine ready %s, model ready %s: tab %s', async (engine, model, tab) => {
    standardCore({ setup_status: { value: { ...READY, engine_ready: engine, model_ready: model } } });
    await renderFrame();
    expect(activeTab()).toBe(tab);
  });

  it('selects the setup tab even when the user chose another tab before the answer', async () => {
    const core = standardCore({ setup_status: 'pending' });
    await renderFrame();
    fireEvent.click(screen.getByText('履歴'));
    expect(activeTab()).toBe('履歴');
    await core.settle('setup_status', { value: { ...READY, model_ready: false } });
    expect(activeTab()).toBe('モデル');
  });

  it.each(['setup_status', 'platform_warning', 'get_settings'])(
    'a failing %s writes one console line and changes nothing',
    async (cmd) => {
      const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
      standardCore({ [cmd]: { error: '失敗しました' } });
      await renderFrame();
      expect(error).toHaveBeenCalledWith(`${cmd}:`, '失敗しました');
      expect(activeTab()).toBe('ホーム');
      expect(document.querySelector('.platform-warning')).toBeNull();
    },
  );

  it('without settings keeps Japanese texts and the system theme', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installMatchMedia(true);
    standardCore({ get_settings: { error: '設定の読み込みに失敗' } });
    await renderFrame();
    expect(screen.getByText('設定')).toBeTruthy();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(homeProps().hotkey).toBeNull();
  });

  it.each([
    ['', false],
    ['入力監視の許可が必要です', true],
  ])('platform warning %j shows the bar: %s', async (warning, shown) => {
    standardCore({ platform_warning: { value: warning } });
    await renderFrame();
    const bar = document.querySelector('.platform-warning');
    expect(bar !== null).toBe(shown);
    if (shown) expect(bar?.textContent).toContain(warning);
  });

  it('the warning bar button opens the privacy settings and ignores a failure', async () => {
    const core = standardCore({
      platform_warning: { value: 'warn' },
      open_privacy_settings: { error: 'not supported' },
    });
    await renderFrame();
    await act(async () => {
      fireEvent.click(screen.getByText('システム設定を開く'));
    });
    expect(core.calls.at(-1)).toEqual({ cmd: 'open_privacy_settings', args: { which: 'input-monitoring' } });
    expect(document.querySelector('.platform-warning')).not.toBeNull();
  });
});

describe('MainApp early queries and tray', () => {
  it('uses the three queries the page sent before rendering, without sending them again', async () => {
    const core = standardCore();
    const { sendStartupQueries } = await import('../src/startupQueries');
    sendStartupQueries();
    expect(core.commands()).toEqual(['setup_status', 'platform_warning', 'get_settings']);
    await renderFrame();
    expect(core.commands()).toEqual(['setup_status', 'platform_warning', 'get_settings']);
    expect(homeProps().hotkey).toBe('AltRight');
  });

  // The classic script in the page's head, run as the web view runs it, against a
  // message handler that records what it is sent and answers with the given envelopes.
  function runHeadScript(hash: string, envelopes: Record<string, string>): string[] {
    const html = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
    const code = html.match(/<script>([\s\S]*?)<\/script>/)?.[1] ?? '';
    const posted: string[] = [];
    const postMessage = (message: { cmd: string }) => {
      posted.push(message.cmd);
      return Promise.resolve(envelopes[message.cmd]);
    };
    window.location.hash = hash;
    window.webkit = { messageHandlers: { koru: { postMessage } } };
    try {
      new Function(code)();
    } finally {
      delete window.webkit;
      window.location.hash = '';
    }
    return posted;
  }

  it('takes the replies to the queries the page head sent, sending none of them again', async () => {
    const core = standardCore();
    const posted = runHeadScript('', {
      setup_status: JSON.stringify({ ok: READY }),
      platform_warning: JSON.stringify({ ok: 'early warning' }),
      get_settings: JSON.stringify({ ok: settingsRecord({ hotkey: 'ControlRight' }) }),
    });
    expect(posted).toEqual(['setup_status', 'platform_warning', 'get_settings']);
    const { sendStartupQueries } = await import('../src/startupQueries');
    sendStartupQueries();
    await renderFrame();
    expect(core.commands()).toEqual([]);
    expect(homeProps().hotkey).toBe('ControlRight');
    expect(document.querySelector('.platform-warning')?.textContent).toContain('early warning');
    expect(window.__koruEarlyReplies).toBeUndefined();
  });

  it('an error envelope in an early reply fails that query as the bridge would', async () => {
    standardCore();
    runHeadScript('', {
      setup_status: JSON.stringify({ ok: READY }),
      platform_warning: JSON.stringify({ ok: '' }),
      get_settings: JSON.stringify({ err: '設定を読み込めません' }),
    });
    const { takeStartupQueries } = await import('../src/startupQueries');
    const queries = takeStartupQueries();
    await expect(queries.settings).rejects.toBe('設定を読み込めません');
    await expect(queries.setup).resolves.toEqual(READY);
  });

  it('the HUD page head sends nothing', () => {
    expect(runHeadScript('#hud', {})).toEqual([]);
    expect(window.__koruEarlyReplies).toBeUndefined();
  });

  it.each([
    // [flag set by the shell, what the home view is told]
    [undefined, true],
    [true, true],
    [false, false],
  ])('tray flag %s: the home view is told %s, and "tray-host" changes it', async (flag, told) => {
    standardCore();
    window.__koru = { ...(window.__koru as object), trayHost: flag } as typeof window.__koru;
    try {
      await renderFrame();
      expect(homeProps().trayHost).toBe(told);
      const { emitLocal } = await import('../src/bridge');
      await act(async () => emitLocal('tray-host', !told));
      expect(homeProps().trayHost).toBe(!told);
    } finally {
      if (window.__koru) delete window.__koru.trayHost;
    }
  });
});

describe('MainApp frame', () => {
  it('shows the brand, the five tabs in order and the idle pill', async () => {
    standardCore();
    await renderFrame();
    expect(document.querySelector('header.titlebar .brand')?.textContent).toBe('KORU');
    expect(document.querySelector('.brand-mark')?.getAttribute('alt')).toBe('');
    expect([...document.querySelectorAll('nav.tabs button')].map((b) => b.textContent)).toEqual([
      'ホーム',
      '設定',
      '履歴',
      '報告',
      'モデル',
    ]);
    expect(document.querySelectorAll('nav.tabs button.active')).toHaveLength(1);
    const pill = document.querySelector('.status');
    expect(pill?.className).toBe('status');
    expect(pill?.querySelector('.dot')).not.toBeNull();
    expect(pill?.textContent).toBe('待機');
  });

  it.each([
    ['en', ['Home', 'Settings', 'History', 'Report', 'Models'], 'Idle'],
    ['zh', ['主页', '设置', '历史', '报告', '模型'], '待机'],
    ['fr', ['ホーム', '設定', '履歴', '報告', 'モデル'], '待機'],
  ])('ui_language %s labels the tabs and the pill', async (lang, tabs, idle) => {
    standardCore({ get_settings: { value: settingsRecord({ ui_language: lang }) } });
    await renderFrame();
    expect([...document.querySelectorAll('nav.tabs button')].map((b) => b.textContent)).toEqual(tabs);
    expect(document.querySelector('.status')?.textContent).toBe(idle);
  });

  it('follows recording, status and transcription events', async () => {
    const core = standardCore();
    await renderFrame();
    await core.emit('recording-changed', true);
    expect(document.querySelector('.status')?.className).toBe('status rec');
    expect(document.querySelector('.status')?.textContent).toBe('録音中');
    await core.emit('recording-changed', false);
    await core.emit('status', '認識中…');
    expect(homeProps()).toMatchObject({ recording: false, status: '認識中…', lastText: '' });
    await core.emit('transcription', 'こんにちは');
    expect(homeProps()).toMatchObject({ status: '', lastText: 'こんにちは' });
    await core.emit('status', 'AI整形中…');
    await core.emit('transcription', '');
    expect(homeProps()).toMatchObject({ status: '', lastText: '' });
  });

  it('keeps its values across tab switches', async () => {
    const core = standardCore();
    await renderFrame();
    await core.emit('transcription', '結果');
    fireEvent.click(screen.getByText('報告'));
    expect(screen.queryByTestId('home')).toBeNull();
    fireEvent.click(screen.getByText('ホーム'));
    expect(homeProps().lastText).toBe('結果');
  });

  it('the setup view signals ready: home tab', async () => {
    standardCore({ setup_status: { value: { ...READY, engine_ready: false } } });
    await renderFrame();
    expect(activeTab()).toBe('モデル');
    act(() => probe.setup!.onReady());
    expect(activeTab()).toBe('ホーム');
  });

  it('replaces its settings copy with each "settings-changed" payload', async () => {
    const core = standardCore();
    await renderFrame();
    const learned = settingsRecord({ ui_language: 'en', replacements: [{ from: 'ノーション', to: 'Notion', enabled: true }] });
    await core.emit('settings-changed', learned);
    expect(screen.getByText('Settings')).toBeTruthy();
    fireEvent.click(screen.getByText('Settings'));
    expect(probe.settings?.settings).toEqual(learned);
  });

  it('keeps an announcement that arrived before the get_settings answer', async () => {
    const core = standardCore({ get_settings: 'pending' });
    await renderFrame();
    await core.emit('settings-changed', settingsRecord({ model: 'medium' }));
    await core.settle('get_settings', { value: settingsRecord({ model: 'small' }) });
    fireEvent.click(screen.getByText('設定'));
    expect(probe.settings?.settings?.model).toBe('medium');
  });

  it('builds each save from the newest copy, one save at a time', async () => {
    const core = standardCore({ update_settings: 'pending' });
    await renderFrame();
    fireEvent.click(screen.getByText('設定'));
    const rule = { from: 'ノーション', to: 'Notion', enabled: true };
    await core.emit('settings-changed', settingsRecord({ replacements: [rule] }));
    const save = probe.settings!.saveSettings;
    let first!: Promise<unknown>;
    let second!: Promise<unknown>;
    await act(async () => {
      first = save({ auto_enter: true });
      second = save((s) => ({ sound_feedback: !s.auto_enter }));
    });
    expect(core.pending).toHaveLength(1);
    const sent1 = core.pending[0].args.settings as Record<string, unknown>;
    expect(sent1).toMatchObject({ auto_enter: true, replacements: [rule] });
    await core.settle('update_settings', { value: null });
    await expect(first).resolves.toMatchObject({ auto_enter: true });
    expect(core.pending).toHaveLength(1);
    const sent2 = core.pending[0].args.settings as Record<string, unknown>;
    expect(sent2).toMatchObject({ auto_enter: true, sound_feedback: false, replacements: [rule] });
    await core.settle('update_settings', { value: null });
    await expect(second).resolves.toMatchObject({ sound_feedback: false });
    expect(probe.settings?.settings).toMatchObject({ auto_enter: true, sound_feedback: false });
  });

  it('a failed save rejects with the core text and keeps the copy', async () => {
    const core = standardCore({ update_settings: { error: '設定の保存に失敗: disk full' } });
    await renderFrame();
    fireEvent.click(screen.getByText('設定'));
    let outcome: unknown;
    await act(async () => {
      await probe.settings!.saveSettings({ theme: 'dark' }).catch((e) => (outcome = e));
    });
    expect(outcome).toBe('設定の保存に失敗: disk full');
    expect(probe.settings?.settings?.theme).toBe('system');
    // the next save still runs
    core.answer('update_settings', { value: null });
    await act(async () => {
      await probe.settings!.saveSettings({ theme: 'light' });
    });
    expect(probe.settings?.settings?.theme).toBe('light');
  });

  it('an announcement while a save is unanswered is kept over the record sent', async () => {
    const core = standardCore({ update_settings: 'pending' });
    await renderFrame();
    fireEvent.click(screen.getByText('設定'));
    let done!: Promise<unknown>;
    await act(async () => {
      done = probe.settings!.saveSettings({ auto_enter: true });
    });
    const rule = { from: 'a', to: 'b', enabled: true };
    await core.emit('settings-changed', settingsRecord({ auto_enter: true, replacements: [rule] }));
    await core.settle('update_settings', { value: null });
    await done;
    expect(probe.settings?.settings?.replacements).toEqual([rule]);
  });

  it('onSaved replaces the copy whole', async () => {
    standardCore();
    await renderFrame();
    fireEvent.click(screen.getByText('設定'));
    act(() => probe.settings!.onSaved(settingsRecord({ ui_language: 'zh' }) as never));
    expect(screen.getByText('设置')).toBeTruthy();
  });
});

describe('theme rule', () => {
  it.each([
    // [theme, system prefers dark, resolved, follows the preference]
    ['light', true, 'light', false],
    ['dark', false, 'dark', false],
    ['system', true, 'dark', true],
    ['system', false, 'light', true],
    ['sepia', true, 'dark', false],
  ])('theme %s with dark preference %s: %s, following %s', async (theme, prefersDark, resolved, follows) => {
    installMatchMedia(prefersDark);
    standardCore({ get_settings: { value: settingsRecord({ theme }) } });
    await renderFrame();
    expect(document.documentElement.getAttribute('data-theme')).toBe(resolved);
    act(() => setPrefersDark(!prefersDark));
    const after = follows ? (resolved === 'dark' ? 'light' : 'dark') : resolved;
    expect(document.documentElement.getAttribute('data-theme')).toBe(after);
  });

  it('follows the preference before settings arrive, and stops when switched to dark', async () => {
    installMatchMedia(false);
    const core = standardCore({ get_settings: 'pending' });
    await renderFrame();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    act(() => setPrefersDark(true));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    await core.settle('get_settings', { value: settingsRecord({ theme: 'system' }) });
    expect(mediaListenerCount()).toBe(1);
    await core.emit('settings-changed', settingsRecord({ theme: 'dark' }));
    expect(mediaListenerCount()).toBe(0);
    act(() => setPrefersDark(false));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    await core.emit('settings-changed', settingsRecord({ theme: 'light' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });
});
