import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { makeTranslator, type Translate } from '../../src/i18n';
import type { Settings } from '../../src/settings';
import { HomeView } from '../../src/views/HomeView';
import { settingsRecord } from '../support/fakeCore';

const ja = makeTranslator('ja');

function show(p: {
  recording?: boolean;
  settings?: Settings | null;
  lastText?: string;
  status?: string;
  trayHost?: boolean;
  t?: Translate;
}) {
  render(
    <HomeView
      recording={p.recording ?? false}
      settings={p.settings === undefined ? null : p.settings}
      lastText={p.lastText ?? ''}
      status={p.status ?? ''}
      trayHost={p.trayHost}
      t={p.t ?? ja}
    />,
  );
  const pill = document.querySelector('.panel.home > .mic') as HTMLElement;
  return { pill, hint: document.querySelector('p.hint') as HTMLElement, card: document.querySelector('.last.card') as HTMLElement };
}

const withHotkey = (hotkey: string) => settingsRecord({ hotkey }) as unknown as Settings;

describe('HomeView pill', () => {
  it.each([
    // [recording, status, text, classes]
    [false, '', '待機中', 'mic'],
    [true, '', '● 録音中…', 'mic on'],
    [true, '訂正モード：話してください', '● 録音中…', 'mic on'],
    [false, '認識中…', '認識中…', 'mic'],
    [false, 'whisper-cli が見つかりません', 'whisper-cli が見つかりません', 'mic'],
  ])('recording %s, status %j: %j', (recording, status, text, classes) => {
    const { pill } = show({ recording, status });
    expect(pill.textContent).toBe(text);
    expect(pill.className).toBe(classes);
  });

  it('shows the core status unchanged in the English UI', () => {
    const { pill } = show({ status: '認識中…', t: makeTranslator('en') });
    expect(pill.textContent).toBe('認識中…');
  });
});

describe('HomeView hint', () => {
  it.each([
    [null, 'Right Alt'],
    [withHotkey('AltRight'), 'Right Alt'],
    [withHotkey('AltLeft'), 'Left Alt'],
    [withHotkey('F9'), 'F9'],
    [withHotkey('ControlLeft'), 'ControlLeft'],
    [withHotkey('CapsLock'), 'CapsLock'],
    [withHotkey(''), ''],
  ])('settings %j name the key %j', (settings, name) => {
    const { hint } = show({ settings });
    expect(hint.querySelector('kbd')?.textContent).toBe(name);
    expect(hint.textContent).toBe(ja('home_hint').replace('{key}', name));
  });

  it('is the same text in toggle mode', () => {
    const hold = show({ settings: withHotkey('F9') }).hint.textContent;
    document.body.innerHTML = '';
    const toggle = show({ settings: settingsRecord({ hotkey: 'F9', mode: 'toggle' }) as unknown as Settings }).hint.textContent;
    expect(toggle).toBe(hold);
  });

  it.each([
    ['no placeholder', 'Press it.', ['Press it.', 'F9', '']],
    ['two placeholders', 'A {key} B {key} C', ['A ', 'F9', ' B ']],
  ])('a hint with %s', (_, text, pieces) => {
    const t: Translate = (key) => (key === 'home_hint' ? text : ja(key));
    const { hint } = show({ settings: withHotkey('F9'), t });
    expect([...hint.childNodes].map((n) => n.textContent)).toEqual(pieces.filter((p) => p !== ''));
    expect(hint.textContent).toBe(pieces.join(''));
  });
});

describe('HomeView last result', () => {
  it('shows the last text, or the muted none note', () => {
    let { card } = show({ lastText: 'こんにちは' });
    expect(card.querySelector('.last-label')?.textContent).toBe('直近の結果');
    expect(card.querySelector('.last-text')?.textContent).toBe('こんにちは');
    document.body.innerHTML = '';
    ({ card } = show({ lastText: '' }));
    expect(card.querySelector('.last-text .muted')?.textContent).toBe('（まだありません）');
    expect(document.querySelector('p.muted.small')?.textContent).toBe(ja('home_note_tray'));
  });
});

describe('HomeView tray note', () => {
  it.each([
    // [tray host, language, note]
    [undefined, 'ja', 'このウィンドウを閉じてもトレイに常駐します。終了はトレイメニューから。'],
    [true, 'en', 'Closing this window keeps KORU in the tray. Quit from the tray menu.'],
    [false, 'ja', 'トレイが見つからないため、このウィンドウを閉じると KORU は終了します。'],
    [false, 'en', 'No tray was found, so closing this window quits KORU.'],
    [false, 'zh', '未找到托盘，关闭此窗口将退出 KORU。'],
  ] as const)('tray host %s, %s: %j', (trayHost, lang, note) => {
    show({ trayHost, t: makeTranslator(lang) });
    expect(document.querySelector('p.muted.small')?.textContent).toBe(note);
  });
});
