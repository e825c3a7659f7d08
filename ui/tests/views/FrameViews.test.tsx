// The real views inside the frame: saves go through the frame's copy, and the setup
// view's ready signal brings the window home.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { MainApp } from '../../src/MainApp';
import { FakeCore, READY, settingsRecord } from '../support/fakeCore';
import { HEAVY_CASE_MS } from '../support/limits';

// Every case renders the whole frame with its real views.
vi.setConfig({ testTimeout: HEAVY_CASE_MS });

function core(answers: Record<string, unknown> = {}) {
  return new FakeCore({
    setup_status: { value: READY },
    platform_warning: { value: '' },
    get_settings: { value: settingsRecord() },
    ai_catalog: { value: [] },
    app_version: { value: '0.2.0' },
    update_settings: { value: null },
    model_catalog: { value: [] },
    ...(answers as object),
  });
}

async function renderFrame() {
  await act(async () => {
    render(<MainApp />);
  });
}

async function click(text: string) {
  await act(async () => {
    fireEvent.click(screen.getByText(text));
  });
}

describe('the views inside the frame', () => {
  it('a saved display language relabels the tabs, and the home hint follows a saved hotkey', async () => {
    const c = core();
    await renderFrame();
    await click('設定');
    await act(async () => {
      fireEvent.change(screen.getByRole('combobox', { name: 'ホットキー' }), { target: { value: 'F9' } });
    });
    await act(async () => {
      fireEvent.change(screen.getByRole('combobox', { name: '表示言語' }), { target: { value: 'en' } });
    });
    const sent = c.calls.filter((x) => x.cmd === 'update_settings').map((x) => x.args.settings as Record<string, unknown>);
    expect(sent.map((s) => [s.hotkey, s.ui_language])).toEqual([
      ['F9', 'ja'],
      ['F9', 'en'],
    ]);
    expect([...document.querySelectorAll('nav.tabs button')].map((b) => b.textContent)[0]).toBe('Home');
    await click('Home');
    expect(document.querySelector('.hint kbd')?.textContent).toBe('F9');
  });

  it('a rule the core learned while the settings tab is open shows there and survives the next save', async () => {
    const c = core();
    await renderFrame();
    await click('設定');
    const rule = { from: 'ノーション', to: 'Notion', enabled: true };
    await c.emit('settings-changed', settingsRecord({ replacements: [rule] }));
    expect((screen.getByRole('textbox', { name: '置換前' }) as HTMLInputElement).value).toBe('ノーション');
    await act(async () => {
      fireEvent.click(screen.getByRole('checkbox', { name: '効果音' }));
    });
    const last = c.calls.filter((x) => x.cmd === 'update_settings').at(-1)!.args.settings as Record<string, unknown>;
    expect(last).toMatchObject({ sound_feedback: false, replacements: [rule] });
  });

  it('the setup tab opened at start returns home once a download made everything ready', async () => {
    const c = core({
      setup_status: { value: { ...READY, model_ready: false } },
      model_catalog: { value: [{ name: 'small', label: 'small（バランス・推奨）', size_mb: 466, installed: false }] },
      download_model: 'pending',
    });
    await renderFrame();
    expect(document.querySelector('nav.tabs button.active')?.textContent).toBe('モデル');
    await click('ダウンロード');
    c.answer('setup_status', { value: READY });
    await c.settle('download_model', { value: null });
    expect(document.querySelector('nav.tabs button.active')?.textContent).toBe('ホーム');
    expect(document.querySelector('.panel.home')).not.toBeNull();
  });
});
